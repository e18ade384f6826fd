// The worker program: an embedded R that joins the master and serves its
// commands until CMD_FINALIZE.
#include "worker.h"
#include "platform.h"

#include <Rembedded.h>
#include "frontend.h"

#include <cstdio>
#include <cstring>
#include <signal.h>
#include <cstdlib>
#include <string>
#ifndef _WIN32
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

int MPI_argc = 6;
static char a0[] = "VelkWorker", a1[] = "--gui none", a2[] = "--silent", a3[] = "--no-restore",
            a4[] = "--no-save", a5[] = "--no-readline";
char *MPI_argv[] = {a0, a1, a2, a3, a4, a5, nullptr};
int MPI_rank = -1;
int MPI_procs = -1;
MPI_Comm VELK_Comm;
SEXP Velk_docall;
// The spawn's intercommunicator, kept: a session that stays up after this
// worker leaves disconnects from it, and so must this worker.
static MPI_Comm parent_comm = MPI_COMM_NULL;
// The flag of the CMD_FINALIZE that ended the loop.
static int finalize_flag = 0;

// Run once in the worker's R before the first command: failures stay quiet on
// the console (they travel back as error objects), and quit() in a user's
// function becomes an error instead of a silent death of the worker.
static const char *const worker_setup =
    "local({"
    "  options(show.error.messages = FALSE);"
    "  stopper <- function(...) stop('quit() is not allowed on a Velk worker', call. = FALSE);"
    "  for (n in c('quit', 'q')) {"
    "    unlockBinding(n, baseenv()); assign(n, stopper, envir = baseenv()); lockBinding(n, baseenv())"
    "  }"
    "})";

#ifndef _WIN32
// R names its temporary directory early in its start-up but runs for a good
// while before this worker can say which it is: a worker ended in between
// (an interrupted start) would leave it behind.  So the directory is made
// here, as R would make it, and announced before R starts.  R uses a
// directory it is given but leaves its removal to whoever made it: this
// worker removes it as it ends (at exit, and before each immediate end).
static char *own_tmp = nullptr;

static int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return std::remove(path); }

static void remove_own_tempdir() {
  if (!own_tmp) return;
  nftw(own_tmp, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  own_tmp = nullptr;
}

static void own_tempdir() {
  const char *names[] = {"TMPDIR", "TMP", "TEMP"};
  const char *base = "/tmp";
  for (const char *name : names) {
    const char *v = std::getenv(name);
    struct stat st;
    if (v && *v && stat(v, &st) == 0 && S_ISDIR(st.st_mode) && access(v, W_OK) == 0) {
      base = v;
      break;
    }
  }
  std::string dir = std::string(base) + "/RtmpXXXXXX";
  char *made = mkdtemp(&dir[0]);
  if (!made) return;  // R tries itself, and says so if it cannot
  own_tmp = strdup(made);
  R_TempDir = own_tmp;
  setenv("R_SESSION_TMPDIR", made, 1);
  lastwords_started(made);
  std::atexit(remove_own_tempdir);
}
#endif

// R's temporary directory goes, before an end that skips exit handlers.
static void clean_tempdir() {
  R_CleanTempDir();
#ifndef _WIN32
  remove_own_tempdir();
#endif
}

static int64_t env_int(const char *name, int64_t dflt) {
  const char *v = std::getenv(name);
  if (!v || !*v) return dflt;
  long long n = std::atoll(v);
  return n >= 0 ? (int64_t)n : dflt;
}

// Idle waits block on the liveness listener and the master's connection
// from it: the master rings before a message that may find this worker
// asleep.  A ring names its header by number (the master's count of headers
// sent here, mod 256), and this worker counts the headers it receives: a
// ring for a header it already has (the master rang, but the header came
// before this worker blocked) is no reason to stay awake, and one for a
// header still to come is, even when it was read together with the ring of
// the header just received.
static int bell_listener = -1;
static unsigned char headers_in = 0;
// The number of the newest rung header not received yet (-1: none), and
// whether a wait has already polled for it.
static int pending_ring = -1;
static bool pending_polled = false;
static int64_t last_header_ns = 0;

// Whether a ring names a header still to come.  Half the counter's range is
// the window: the master rings at most a few headers ahead of this worker.
static bool ring_ahead(int seq) {
  int d = (seq - headers_in) & 255;
  return d > 0 && d < 128;
}

static void note_ring(int seq) {
  if (!ring_ahead(seq)) return;
  pending_ring = seq;
  pending_polled = false;
}

static void header_seen() {
  headers_in++;
  // A header came: a ring still ahead gets a wait of its own.
  pending_polled = false;
  if (pending_ring >= 0 && !ring_ahead(pending_ring)) pending_ring = -1;
  // A header after a pause may have been rung for; its ring is taken now,
  // while its count still tells what it was for: left in the socket during
  // a long run of headers, it could pass for a new one once the count wraps.
  int64_t now = plat_now_ns();
  if (now - last_header_ns >= RING_AFTER_NS / 2) {
    int newest = 0;
    if (plat_bell_wait(bell_listener, 0, &newest)) note_ring(newest);
  }
  last_header_ns = now;
}

static int block_for_bell() {
  static bool close_seen = false;
  // Rung for a header that has not come yet (it may still be on its way
  // down a broadcast's tree): wait for it as for a fresh ring, once.  Still
  // missing after that wait, it was a count misread (mod 256): forgotten.
  if (pending_ring >= 0) {
    if (!pending_polled) {
      pending_polled = true;
      return 1;
    }
    pending_ring = -1;
  }
  int newest = 0;
  int rung = plat_bell_wait(bell_listener, plat_bell_heard() ? BLOCK_HEARD_US : BLOCK_UNHEARD_US, &newest);
  if (rung) {
    note_ring(newest);
    rung = pending_ring >= 0;
    pending_polled = true;
  }
  if (!plat_bell_closed()) return rung;
  // The session closed its end.  It may have sent a last header just before
  // (the one that tells an mpirun world's workers to finalize): the close
  // first counts as a ring, so that the wait looks for that header.  Only a
  // blocked wait after that, which heard nothing, means the session let this
  // worker go without a word over MPI (its cluster lost a member and cannot
  // meet for a clean stop), or is gone: MPI cannot be finalized with the
  // others, so the process just ends.
  if (close_seen && !rung) {
    clean_tempdir();
    std::_Exit(0);
  }
  close_seen = true;
  return 1;
}

bool commands_p2p = false;

// Whether the master announced itself as this system's own (see
// AUX_OWN_MASTER): at the spawn, or, in a launcher's world, by its first
// command.  Until then the worker serves as the original protocol has it,
// in blocking collectives (collectives_blocking), and codes 9 to 11 are
// unknown to it.
static bool own_master = false;
// Started by a launcher beside the master, not spawned: the announcement
// can only come as a command.
static bool in_world = false;

static void note_spawn_announcement() {
  const char *own = std::getenv(OWN_MASTER_VARIABLE);
  own_master = own && std::strcmp(own, "1") == 0;
  // Not for what this worker starts.
  char entry[64];
  velk_format(entry, sizeof entry, "%s=", OWN_MASTER_VARIABLE);
  plat_putenv_entry(entry);
}

// The code this worker serves a header as: 0 (unknown) for a code beyond the
// original set that does not come from its own master with the mark.
static int served_command(const MessageHeader *h) {
  if (command_is_extension(h->cmd) && !(own_master && h->aux == AUX_OWN_MASTER)) return 0;
  return h->cmd;
}

// A launcher's world: the master's first command says whether it is this
// system's own; from the next one on, collectives are nonblocking.
static void note_world_announcement(const MessageHeader *h) {
  if (!in_world || own_master || h->cmd != CMD_CALL_NORESULT || h->aux != AUX_OWN_MASTER) return;
  own_master = true;
  collectives_blocking = false;
}

// The idle wait for a command.  Once a member of the cluster is gone the
// session sends each command point to point (TAG_COMMAND): a broadcast
// would wait for the dead.  Until then the broadcast is posted and such a
// header looked for beside it; the first one switches this worker until a
// renewal gives it a cluster without the dead.  The broadcast it had posted
// stays posted (nothing will complete it), so its buffer stays with it.
namespace {
struct CommandWait {
  MPI_Request *bcast;
  bool direct;  // a point-to-point header is there
};
}  // namespace

static bool command_arrived(void *p) {
  CommandWait *w = (CommandWait *)p;
  int flag = 0;
  _M(MPI_Iprobe(0, TAG_COMMAND, VELK_Comm, &flag, MPI_STATUS_IGNORE));
  if (flag) return w->direct = true;
  int done = 0;
  _M(MPI_Test(w->bcast, &done, MPI_STATUS_IGNORE));
  return done != 0;
}

static void next_command(MessageHeader *h) {
  if (collectives_blocking) {
    _M(MPI_Bcast(h, HEADER_INTS, MPI_INT, 0, VELK_Comm));
    return;
  }
  if (!commands_p2p) {
    // Plain memory, reused from one broadcast to the next; one left with a
    // broadcast abandoned is never reused (a later broadcast, after a
    // renewal, gets a buffer of its own).
    static MessageHeader *buf = nullptr;
    static MPI_Request req;
    if (!buf) buf = (MessageHeader *)std::calloc(1, sizeof(MessageHeader));
    if (!buf) Rf_error("VelkWorker: out of memory");
    if (velk_header_hook) velk_header_hook(VELK_Comm, -1);
    _M(MPI_Ibcast(buf, HEADER_INTS, MPI_INT, 0, VELK_Comm, &req));
    CommandWait w = {&req, false};
    velk_poll(command_arrived, &w, WAIT_IDLE, 0, nullptr);
    if (!w.direct) {
      if (velk_header_seen) velk_header_seen();
      std::memcpy(h, buf, sizeof(MessageHeader));
      return;
    }
    buf = nullptr;
    commands_p2p = true;
  }
  recv_header(VELK_Comm, 0, h, TAG_COMMAND);
}

static void serve(void *) {
  int major = 0, minor = 0;
  // An MPI library that cannot give its version is started the old way.
  if (MPI_Get_version(&major, &minor) != MPI_SUCCESS) major = 1;
  if (major >= 2) {
    _M(MPI_Init(nullptr, nullptr));
  } else {
    char **argv = MPI_argv;
    _M(MPI_Init(&MPI_argc, &argv));
  }
  _M(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
  _M(MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN));
  MPI_Comm parent = MPI_COMM_NULL;
  _M(MPI_Comm_get_parent(&parent));
  if (parent == MPI_COMM_NULL) {
    VELK_Comm = MPI_COMM_WORLD;
    in_world = true;
  } else {
    note_spawn_announcement();
    _M(MPI_Intercomm_merge(parent, 1, &VELK_Comm));
    parent_comm = parent;
    _M(MPI_Comm_set_errhandler(VELK_Comm, MPI_ERRORS_RETURN));
    worker_join_order(&VELK_Comm);
  }
  collectives_blocking = !own_master;
  _M(MPI_Comm_rank(VELK_Comm, &MPI_rank));
  _M(MPI_Comm_size(VELK_Comm, &MPI_procs));
  // Opened before the gather that tells the master where it is; it stays open
  // until this process ends.  The idle wait accepts the master's connection
  // from it as its doorbell and only ever reads from it.
  int port = 0;
  int listener = plat_watch_listen(&port);
  if (listener >= 0) {
    process_watch_port = port;
    plat_watch_forget_in_children(listener);
    bell_listener = listener;
    velk_wait_block = block_for_bell;
    velk_header_seen = header_seen;
    // For whoever looks at this process from inside (tests, a user
    // debugging): which of its sockets is the channel.
    char entry[64];
    velk_format(entry, sizeof entry, "VELK_WORKER_WATCH_PORT=%d", port);
    plat_putenv_entry(entry);
  }
  // Shared values: the class that maps them, and the word that tells the
  // session this worker takes them (VELK_SHARED=0: it does not).
  shared_register_classes(nullptr);
  const char *no_shared = std::getenv("VELK_SHARED");
  if (plat_segment_supported() && !(no_shared && std::strcmp(no_shared, "0") == 0))
    process_features |= VELK_FEATURE_SHARED_MEMORY;
  process_features |= VELK_FEATURE_MEMBERS;
  Velk_set_options(MPI_rank, MPI_procs, VELK_Comm);

  ParseStatus status;
  SEXP text = PROTECT(Rf_mkString("function (fun, args) do.call(fun, args)"));
  SEXP parsed = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
  Velk_docall = PROTECT(VECTOR_ELT(parsed, 0));
  eval_source_text(worker_setup, nullptr);
  worker_capture_init();

  worker_hold_interrupts(true);
  MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  for (;;) {
    const void *vmax = vmaxget();
    // Read again before every wait for a command: workers that a launcher
    // started get the session's settings only after they joined, as a call.
    velk_wait_settings.spin_ns = env_int("VELK_WAIT_SPIN_US", 200) * 1000;
    velk_wait_settings.max_sleep_us = env_int("VELK_WAIT_MAXSLEEP_US", 1000);
    header_fill(h, 0, AUX_WORK, 0, 0);
    next_command(h);
    if (h->cmd == CMD_FINALIZE) {
      finalize_flag = h->flag;
      break;
    }
    forget_interrupt_signal();
    int cmd = served_command(h);
    worker_share_header_seen(cmd);
    switch (cmd) {
      case CMD_CALL_NORESULT: Velk_worker_call(h, CALL_NO_RESULT); break;
      case CMD_CALL: Velk_worker_call(h, CALL_RESULTS); break;
      case CMD_EXPORT: Velk_worker_call(h, CALL_EXPORT); break;
      case CMD_LAPPLY_LB: Velk_worker_lapply_LB(h); break;
      case CMD_LAPPLY_SEQ: Velk_worker_lapply_seq(h); break;
      case CMD_NODE: Velk_worker_node(h); break;
      case CMD_SHARE: Velk_worker_share(h); break;
      case CMD_RENEW: Velk_worker_renew(h); break;
      default: break;  // unknown commands carry nothing we could read
    }
    note_world_announcement(h);
    vmaxset(vmax);
  }
  UNPROTECT(3);
}

// A session that goes on without this worker: meet it in the barrier that
// tells it every worker is here, then cut the connection on both sides, so
// that this worker's MPI_Finalize ends its own job only.
static void leave_session() {
  // A cluster with a member gone cannot meet in a barrier or finalize
  // together: the session ends such workers itself; one told to leave just
  // goes.
  if (commands_p2p) {
    clean_tempdir();
    std::_Exit(0);
  }
  // The flag is this system's own: a master that did not announce itself
  // does not meet the worker in a barrier.
  if (finalize_flag != FINALIZE_DISCONNECT || !own_master || parent_comm == MPI_COMM_NULL) {
    if (parent_comm != MPI_COMM_NULL) MPI_Comm_free(&parent_comm);
    return;
  }
  // Nonblocking, as the session's: the two kinds never match each other.
  MPI_Request req;
  if (MPI_Ibarrier(VELK_Comm, &req) == MPI_SUCCESS) velk_wait(1, &req, WAIT_IDLE);
  MPI_Comm_free(&VELK_Comm);
  MPI_Comm_disconnect(&parent_comm);
}

#if defined(__GLIBC__)
#include <cstring>
#include <unistd.h>
// A fresh page costs a page fault of several microseconds here, which
// dominates unserializing or filling a large vector; glibc's malloc asks for
// transparent huge pages when its tunable says so.  glibc reads its tunables
// only at process start, so a worker started without it starts itself again
// with it (same process id, which launchers and the process table rely on).
// A user who set the tunable either way keeps their choice.
static void restart_with_huge_pages(char **argv) {
  const char *t = std::getenv("GLIBC_TUNABLES");
  if (t && std::strstr(t, "glibc.malloc.hugetlb")) return;
  std::string value = t && *t ? std::string(t) + ":glibc.malloc.hugetlb=1" : "glibc.malloc.hugetlb=1";
  if (setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Could not start again: carry on with ordinary pages.
}
#endif

#ifndef _WIN32
// R's own fatal start-up errors ("unable to open the base package" under a
// wrong R_HOME) end the process from inside R: leave the reason first.
static void (*r_suicide)(const char *) = nullptr;

static void suicide_with_last_words(const char *text) {
  char words[1024];
  const char *home = std::getenv("R_HOME");
  velk_format(words, sizeof words, "R could not start (R_HOME %s): %s", home ? home : "unset", text);
  lastwords_write(words);
  r_suicide(text);
}
#endif

#ifndef _WIN32
// R's own handler only marks the interrupt pending (and installs itself
// again); this one also notes it for the error object, then hands over.
static struct sigaction r_sigint;

static void note_interrupt(int sig);

static void install_interrupt_note() {
  struct sigaction ours;
  std::memset(&ours, 0, sizeof ours);
  ours.sa_handler = note_interrupt;
  sigemptyset(&ours.sa_mask);
  sigaction(SIGINT, &ours, nullptr);
}

static void note_interrupt(int sig) {
  note_interrupt_signal();
  if (r_sigint.sa_handler != SIG_DFL && r_sigint.sa_handler != SIG_IGN) r_sigint.sa_handler(sig);
  install_interrupt_note();
}
#endif

int main(int, char **argv) {
#if defined(__GLIBC__)
  restart_with_huge_pages(argv);
#endif
  // The spawn script provides R_HOME; a launcher that starts us directly may not.
  if (!std::getenv("R_HOME")) plat_setenv_default("R_HOME", VELK_R_HOME);
  lastwords_started(nullptr);
  char me[64];
  velk_format(me, sizeof me, "VELK_WORKER_PID=%ld", plat_getpid());
  plat_putenv_entry(me);
#ifdef _WIN32
  Rf_initEmbeddedR(MPI_argc, MPI_argv);
#else
  own_tempdir();
  // Rf_initEmbeddedR in its two steps, to be told of a fatal error in between.
  Rf_initialize_R(MPI_argc, MPI_argv);
  r_suicide = ptr_R_Suicide;
  ptr_R_Suicide = suicide_with_last_words;
  R_Interactive = TRUE;
  setup_Rmainloop();
#endif
  lastwords_started(R_TempDir);
#ifndef _WIN32
  sigaction(SIGINT, nullptr, &r_sigint);
  install_interrupt_note();
#endif
  // Slurm's warning before a time limit reaches every process of the job;
  // R would save a workspace and quit.  The session decides: it stops
  // handing out and waits for what is running here.
  plat_ignore_stop_warning();
  R_Interactive = FALSE;
  R_NoEcho = TRUE;
  R_ReplDLLinit();
  if (!R_ToplevelExec(serve, nullptr)) {
    // An MPI failure or an unreadable payload outside the user's code: this
    // worker can no longer follow the exchange.  Say so and leave; the master
    // notices the missing process and reads the last words.
    char words[1024];
    velk_format(words, sizeof words, "leaving after an error outside the user's code: %s", R_curErrorBuf());
    lastwords_write(words);
    std::fprintf(stderr, "VelkWorker (rank %d, pid %ld): %s\n", MPI_rank, plat_getpid(), words);
    std::fflush(stderr);
    clean_tempdir();
    std::_Exit(3);
  }
  leave_session();
  MPI_Finalize();
  Rf_endEmbeddedR(0);
  return 0;
}
