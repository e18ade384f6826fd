// Worker spawning and the communicator handle given to the user.
#include "master.h"

#include "platform.h"
#include "runtime.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

extern "C" void Rf_onintr(void);

#ifdef _WIN32
static const char *const worker_expr = "system.file('VelkWorker64.exe',package='Velk')";
#else
static const char *const worker_expr = "system.file('VelkWorker64',package='Velk')";
#endif


// ==== bounded start-up ==========================================================
//
// MPI_Comm_spawn and the merge block, and Open MPI never returns from them when
// a worker dies before it joins (R cannot start, the worker was killed).  So
// they run in a thread of their own while this one watches the clock, the
// user's interrupts and the workers' last words.  Only one thread is inside
// MPI at any time: this one makes no MPI call until the other is done, or has
// been given up, after which MPI is not used again in this process.

namespace {
struct SpawnJob {
  char command[4096];
  char rhome[8192];
  char worker[8192];
  char spin[32];
  char maxsleep[32];
  // A renewal (from is not MPI_COMM_NULL): the members of `from` at the
  // ranks group[0..ngroup) (0 first) spawn together, and the result is put
  // in the order of the keys in join (one per rank of the merge).
  MPI_Comm from;
  int *group;  // malloc'd with the job
  int ngroup;
  char *join;  // malloc'd with the job
  int expect;  // the size the result must have
  int n;
  MPI_Comm merged;
  MPI_Comm inter;
  int procs;
  char *rows;  // the gathered process table: procs rows, malloc'd by the thread
  int rc;
  std::atomic<int> done;
};

const char *startup_broken = nullptr;  // why MPI cannot be used any more
// Starts given up while their thread was inside MPI (never freed); beyond the
// list's room, any such start counts as one still inside.
SpawnJob *given_up[64];
int ngiven_up = 0;
int64_t startup_deadline = 0;
double startup_timeout_s = 0;
}  // namespace

int mpi_thread_level = MPI_THREAD_SINGLE;

// What a renewal does before its spawn: the members still alive make a
// communicator of their own (members_comm: only they take part), this
// session rank 0; MPI_COMM_SELF for a plain start.
static int spawn_parent(SpawnJob *job, MPI_Comm *parent) {
  *parent = MPI_COMM_SELF;
  if (job->from == MPI_COMM_NULL) return MPI_SUCCESS;
  return members_comm(job->from, job->group, job->ngroup, 0, RENEW_GROUP_TAG, parent);
}

// A renewal joins the new workers (merged with this session alone, as any
// start) to the members alive: an intercommunicator between the two, made
// through the session, which leads the members' side and is the bridge to
// the new workers' leader (rank 1 of the start's merge).  The new workers
// are spawned by this session alone, as at any start: a spawn by the
// members together would tie the new job to theirs in the runtime, and
// Open MPI's daemon was seen to stop serving new starts after the processes
// of jobs tied that way were ended.
static int join_members(SpawnJob *job, MPI_Comm members) {
  MPI_Comm inter = MPI_COMM_NULL, all = MPI_COMM_NULL, start = job->merged;
  int rc = MPI_Intercomm_create(members, 0, start, 1, RENEW_GROUP_TAG, &inter);
  if (rc == MPI_SUCCESS) rc = MPI_Intercomm_merge(inter, 0, &all);
  // The session's key is 0: it stays rank 0.
  if (rc == MPI_SUCCESS) rc = MPI_Comm_split(all, 0, 0, &job->merged);
  // Only the result is kept: Open MPI 4.1 miscounts the communicators that
  // span jobs, and at MPI_Finalize writes past the end of its list of them
  // (seen under valgrind) when steps like these are left behind.
  free_comms({&inter, &all, &members, &start});
  return rc;
}

// The process-table gather belongs here too: a worker that dies between the
// merge and its row would leave it waiting as long as a spawn.  It stays the
// blocking gather every worker (ours, or one that knows only the rows) makes,
// which a nonblocking one would never match.
static void spawn_and_merge(SpawnJob *job) {
  // "1" announces this session to the workers (see OWN_MASTER_VARIABLE).
  static char own[] = "1";
  char *argv[] = {job->rhome, job->worker, job->spin, job->maxsleep, own, job->join, nullptr};
  MPI_Comm inter = MPI_COMM_NULL, members = MPI_COMM_SELF;
  int rc = spawn_parent(job, &members);
  if (rc == MPI_SUCCESS)
    rc = MPI_Comm_spawn(job->command, argv, job->n, MPI_INFO_NULL, 0, MPI_COMM_SELF, &inter, MPI_ERRCODES_IGNORE);
  if (rc == MPI_SUCCESS) rc = MPI_Intercomm_merge(inter, 0, &job->merged);
  if (rc == MPI_SUCCESS && job->join) rc = join_members(job, members);
  job->inter = inter;
  if (rc == MPI_SUCCESS) rc = MPI_Comm_set_errhandler(job->merged, MPI_ERRORS_RETURN);
  if (rc == MPI_SUCCESS) rc = MPI_Comm_size(job->merged, &job->procs);
  if (rc == MPI_SUCCESS) {
    char mine[PROCESS_ROW_BYTES];
    process_row_make(mine, 0, job->procs, job->merged);
    job->rows = (char *)std::calloc((size_t)job->procs, PROCESS_ROW_BYTES);
    // Without room for the rows the workers are still met in the gather.
    rc = MPI_Gather(mine, PROCESS_ROW_BYTES, MPI_BYTE, job->rows, job->rows ? PROCESS_ROW_BYTES : 0, MPI_BYTE, 0,
                    job->merged);
    if (rc == MPI_SUCCESS && !job->rows) rc = MPI_ERR_INTERN;
  }
  job->rc = rc;
  job->done.store(1);
}

// The workers of this start: those that announced themselves since it began.
// Every other announcement on record belongs to workers of other clusters,
// however many there are: none of those may be taken for one of this start.
namespace {
struct Known {
  long *pids;  // R_alloc'd
  int n;
};
}  // namespace

// Every pid on record, in R-managed memory.
static Known started_now() {
  Known k = {nullptr, 0};
  int room = 64;
  for (;;) {
    k.pids = (long *)R_alloc((size_t)room, sizeof(long));
    k.n = lastwords_started_pids(k.pids, room);
    if (k.n <= room) return k;
    room = k.n + 64;  // more came meanwhile: ask again with room to spare
  }
}

static bool known_before(const Known *k, long pid) {
  for (int i = 0; i < k->n; i++)
    if (k->pids[i] == pid) return true;
  return false;
}

// The pids of this start, in R-managed memory (*out); returns how many.
static int new_pids(const Known *before, long **out) {
  Known all = started_now();
  int k = 0;
  for (int i = 0; i < all.n; i++)
    if (!known_before(before, all.pids[i])) all.pids[k++] = all.pids[i];
  *out = all.pids;
  return k;
}

// A failed start-up: ends every worker of this start, writes the whole story
// into msg.  A thread still inside MPI is given up; where MPI lets other
// threads in meanwhile the session goes on, otherwise it leaves MPI for good.
static void startup_failed(const Known *before, SpawnJob *job, const char *cause, char *msg, size_t size) {
  long *pids = nullptr;
  int n = new_pids(before, &pids);
  end_workers(pids, nullptr, n, 1.0);
  // With its workers gone the spawn may still come back (with an error):
  // give it a moment, so that nothing is left inside MPI.
  int64_t until = plat_now_ns() + 500000000;
  while (!job->done.load() && plat_now_ns() < until) plat_sleep_us(5000);
  bool stuck = !job->done.load();
  if (stuck && mpi_thread_level < MPI_THREAD_MULTIPLE)
    startup_broken = "a start of workers failed in this R session";
  if (stuck) {
    if (ngiven_up < (int)(sizeof given_up / sizeof given_up[0])) given_up[ngiven_up] = job;
    ngiven_up++;
  }
  velk_format(msg, size, "Velk: the workers did not start: %s.", cause);
  for (int i = 0; i < n; i++) {
    char words[600];
    if (!lastwords_read(pids[i], words, sizeof words)) continue;
    size_t used = std::strlen(msg);
    if (used + 1 < size) velk_format(msg + used, size - used, "\nWorker (pid %ld) said: %s", pids[i], words);
  }
  size_t used = std::strlen(msg);
  if (used + 1 < size)
    velk_format(msg + used, size - used, "%s",
                startup_broken ? "\nWhat was started has been ended; MPI cannot be used again in this R "
                                 "session: start a new one."
                               : "\nWhat was started has been ended; workers can be started again.");
}

// The cause of a start-up that cannot succeed any more, or null.
static const char *startup_trouble(const Known *before, char *buf, size_t size, bool *interrupted) {
  *interrupted = false;
  if (user_interrupt_pending()) {
    *interrupted = true;
    return "interrupted by the user";
  }
  const void *vmax = vmaxget();  // called every 0.1 s: its lists go at once
  long *pids = nullptr;
  int n = new_pids(before, &pids);
  for (int i = 0; i < n; i++) {
    char words[8];
    if (lastwords_read(pids[i], words, sizeof words)) {
      velk_format(buf, size, "worker (pid %ld) gave up during its start-up", pids[i]);
      vmaxset(vmax);
      return buf;
    }
    if (!plat_pid_alive(pids[i])) {
      velk_format(buf, size, "worker (pid %ld) died during its start-up", pids[i]);
      vmaxset(vmax);
      return buf;
    }
  }
  vmaxset(vmax);
  if (plat_now_ns() > startup_deadline) {
    velk_format(buf, size, "no answer within %g s (option Velk.spawn.timeout)", startup_timeout_s);
    return buf;
  }
  return nullptr;
}

// Where the workers' R lives and which program they run, and the wait
// settings, which travel with the spawn: a daemon on another host does not
// pass this session's environment on.  Raises before anything is started.
static void spawn_arguments(SpawnJob *job) {
  const char *env_home = std::getenv("R_HOME");
  if (env_home && *env_home) {
    velk_format(job->rhome, sizeof job->rhome, "%s", env_home);
  } else {
    // The spawn needs a home directory in that place: take this session's own.
    int failed = 1;
    SEXP h = PROTECT(eval_source_text("R.home()", &failed));
    velk_format(job->rhome, sizeof job->rhome, "%s",
                !failed && TYPEOF(h) == STRSXP && XLENGTH(h) >= 1 ? CHAR(STRING_ELT(h, 0)) : "");
    UNPROTECT(1);
  }
  int failed = 1;
  SEXP path = PROTECT(eval_source_text(worker_expr, &failed));
  // Open MPI, asked to start a program that is not there, never reports back.
  if (failed || TYPEOF(path) != STRSXP || XLENGTH(path) < 1 || !plat_is_executable(CHAR(STRING_ELT(path, 0))))
    Rf_error("Failed to locate VelkWorker executable.");
  velk_format(job->worker, sizeof job->worker, "%s", CHAR(STRING_ELT(path, 0)));
  UNPROTECT(1);
  if (!plat_is_executable(spawn_command)) Rf_error("Failed to resolve Velk worker spawn command.");
  velk_format(job->command, sizeof job->command, "%s", spawn_command);
  velk_format(job->spin, sizeof job->spin, "%lld", (long long)option_number("Velk.wait.spin", 200, true));
  velk_format(job->maxsleep, sizeof job->maxsleep, "%lld",
              (long long)option_number("Velk.wait.maxsleep", 1000, true));
}

static void spawn_job_free(SpawnJob *job) {
  std::free(job->rows);
  std::free(job->group);
  std::free(job->join);
  std::free(job);
}

namespace {
// A renewal's part in a spawn (see SpawnJob).
struct Renewal {
  MPI_Comm from;
  const int *group;
  int ngroup;
  const char *join;
  int expect;
};
}  // namespace

// Spawns, merges and gathers the process table; the rows are copied into
// *rows (R-managed) and their number into *procs.  rn: a renewal, or null.
static void spawn_workers(int n, MPI_Comm *merged, MPI_Comm *inter, char **rows, int *procs,
                          const Renewal *rn = nullptr) {
  startup_timeout_s = option_number("Velk.spawn.timeout", 60.0, false);
  // R-managed until the thread starts; from then on plain memory, never
  // freed while the thread may run: a thread given up keeps writing into it.
  SpawnJob *args = (SpawnJob *)R_alloc(1, sizeof(SpawnJob));
  std::memset((void *)args, 0, sizeof(SpawnJob));
  spawn_arguments(args);
  // Refused before anything starts when the descriptors cannot fit.
  check_open_files_for(n);
  Known *before = (Known *)R_alloc(1, sizeof(Known));
  *before = started_now();
  // Made before the start: nothing may raise between its end and the
  // registration of its workers.
  int expect = rn ? rn->expect : n + 1;
  char *kept_rows = R_alloc((size_t)expect, PROCESS_ROW_BYTES);
  // Plain memory from here on (the thread may outlive this call): nothing
  // below raises before the thread has it.
  SpawnJob *job = (SpawnJob *)std::calloc(1, sizeof(SpawnJob));
  int *group = rn ? (int *)std::malloc((size_t)rn->ngroup * sizeof(int)) : nullptr;
  char *join = rn ? strdup(rn->join) : nullptr;
  if (!job || (rn && (!group || !join))) {
    std::free(job);
    std::free(group);
    std::free(join);
    Rf_error("Velk: out of memory while starting workers");
  }
  std::memcpy((void *)job, (void *)args, sizeof(SpawnJob));
  new (&job->done) std::atomic<int>(0);
  job->n = n;
  job->merged = MPI_COMM_NULL;
  job->inter = MPI_COMM_NULL;
  job->from = rn ? rn->from : MPI_COMM_NULL;
  if (rn) std::memcpy(group, rn->group, (size_t)rn->ngroup * sizeof(int));
  job->group = group;
  job->ngroup = rn ? rn->ngroup : 0;
  job->join = join;
  job->expect = expect;
  startup_deadline = plat_now_ns() + (int64_t)(startup_timeout_s * 1e9);
  // Open MPI's daemon forwards its standard input to the first worker: given
  // the session's, it would eat the rest of a script read from it.
  int saved_stdin = plat_stdin_detach();
  bool started = true;
  if (mpi_thread_level < MPI_THREAD_SERIALIZED) {
    // An MPI that allows one thread only: the spawn runs here, unwatched
    // (neither the clock nor an interrupt can end it).
    spawn_and_merge(job);
  } else {
    try {
      std::thread(spawn_and_merge, job).detach();
    } catch (...) {
      started = false;
    }
  }
  if (!started) {
    plat_stdin_restore(saved_stdin);
    spawn_job_free(job);
    Rf_error("Velk: could not start a thread to spawn the workers");
  }
  char msg[4096], cause[256];
  const char *why = nullptr;
  bool interrupted = false;
  int64_t next_check = 0;
  while (!job->done.load()) {
    int64_t now = plat_now_ns();
    if (now >= next_check) {
      why = startup_trouble(before, cause, sizeof cause, &interrupted);
      if (why) break;
      next_check = now + CHECK_INTERVAL_NS;
    }
    plat_sleep_us(5000);
  }
  plat_stdin_restore(saved_stdin);
  if (why) {
    // The job is given up (not freed: the thread may still write into it).
    startup_failed(before, job, why, msg, sizeof msg);
    if (interrupted) {
      // The interrupt the user asked for, now that nothing is left running.
      REprintf("%s\n", msg);
      Rf_onintr();
    }
    Rf_error("%s", msg);
  }
  int rc = job->rc;
  *merged = job->merged;
  *inter = job->inter;
  if (rc == MPI_SUCCESS && job->procs != expect) rc = MPI_ERR_OTHER;
  if (rc == MPI_SUCCESS) {
    std::memcpy(kept_rows, job->rows, (size_t)job->procs * PROCESS_ROW_BYTES);
    *rows = kept_rows;
    *procs = job->procs;
  }
  spawn_job_free(job);
  if (rc != MPI_SUCCESS) {
    long *pids = nullptr;
    int k = new_pids(before, &pids);
    end_workers(pids, nullptr, k, 1.0);
    _M(rc);
  }
}

// ==== after the spawn ============================================================
//
// From the moment the spawn returns, the workers are registered before
// anything that can fail, so that whatever happens next they are stopped:
// by the undo below, or at the latest by the session's finalize.  An
// interrupt that comes meanwhile is held, and honoured at the end by undoing
// the start: a cluster nobody holds a handle to would run until the session
// ends.

LibExtern Rboolean R_interrupts_suspended;

namespace {
struct AfterSpawn {
  Cluster *cluster;
  const char *rows;
  int procs;
  bool failed;
  char failure[1024];
};
}  // namespace

static SEXP after_spawn_steps(void *data) {
  AfterSpawn *a = (AfterSpawn *)data;
  MPI_Comm comm = a->cluster->comm;
  VELK_Comm = comm;
  _M(MPI_Comm_rank(comm, &MPI_rank));
  _M(MPI_Comm_size(comm, &MPI_procs));
  process_rows_print(a->rows, a->procs);
#if VELK_CHUNK_SIZE != 1073741824
  // The test build fails here on request, to show what is left after it.
  if (std::getenv("VELK_TEST_FAIL_AFTER_SPAWN")) Rf_error("Velk: a failure after the spawn, asked for by the test");
#endif
  process_options_publish(MPI_rank, MPI_procs, comm);
  return R_NilValue;
}

static SEXP after_spawn_failed(SEXP cond, void *data) {
  AfterSpawn *a = (AfterSpawn *)data;
  a->failed = true;
  int failed = 1;
  SEXP text = R_NilValue;
  SEXP call = PROTECT(Rf_lang2(Rf_install("conditionMessage"), cond));
  text = R_tryEval(call, R_BaseEnv, &failed);
  velk_format(a->failure, sizeof a->failure, "%s",
              !failed && TYPEOF(text) == STRSXP && XLENGTH(text) >= 1 ? CHAR(STRING_ELT(text, 0))
                                                                     : "Velk: the start of workers failed");
  UNPROTECT(1);
  return R_NilValue;
}

// Stops the workers of a start that is given up after they joined.
static void undo_start(Cluster *c) {
  SEXP h = PROTECT(make_comm_handle(c->comm));
  Velk_cluster_stop(h);
  UNPROTECT(1);
}

Cluster *start_cluster(int n) {
  // The intercommunicator is kept with the cluster: through it the workers
  // can later leave without ending this session's MPI.
  MPI_Comm merged = MPI_COMM_NULL, inter = MPI_COMM_NULL;
  char *rows = nullptr;
  int procs = 0;
  spawn_workers(n, &merged, &inter, &rows, &procs);
  process_rows_keep(rows, procs);
  Cluster *c = cluster_add(merged, inter);
  AfterSpawn *a = (AfterSpawn *)R_alloc(1, sizeof(AfterSpawn));
  a->cluster = c;
  a->rows = rows;
  a->procs = procs;
  a->failed = false;
  a->failure[0] = '\0';
  Rboolean held = R_interrupts_suspended;
  R_interrupts_suspended = TRUE;
  R_tryCatchError(after_spawn_steps, a, after_spawn_failed, a);
  R_interrupts_suspended = held;
  if (a->failed) {
    undo_start(c);
    Rf_error("%s", a->failure);
  }
  if (!held && user_interrupt_pending()) {
    undo_start(c);
    REprintf("Velk: the start of workers was interrupted; its workers were stopped.\n");
    Rf_onintr();
  }
  return c;
}

bool spawn_thread_in_mpi() {
  if (ngiven_up > (int)(sizeof given_up / sizeof given_up[0])) return true;
  for (int i = 0; i < ngiven_up; i++)
    if (!given_up[i]->done.load()) return true;
  return false;
}

bool startup_abandoned(const char **why) {
  if (why) *why = startup_broken;
  return startup_broken != nullptr;
}

void refuse_start_without_mpi() {
  const char *broken = nullptr;
  if (startup_abandoned(&broken))
    Rf_error("Velk: %s; MPI cannot be used again in this R session: start a new one.", broken);
  if (runtime_lost(&broken))
    Rf_error("Velk: %s; no workers can be started in this R session: start a new R session.", broken);
}

static int comm_size_or_error(MPI_Comm comm) {
  int size = 0;
  int rc = MPI_Comm_size(comm, &size);
  _M(rc);
  return size;
}

extern "C" SEXP Velk_gethandle(SEXP count) {
  refuse_on_worker();
  if (VELK_Comm == MPI_COMM_NULL) Rf_error("Velk_initialize has not been called.");
  if (!guard_session("Velk already finalized.")) return R_NilValue;
  refuse_start_without_mpi();
  int n = Rf_asInteger(count);
  SEXP handle = PROTECT(make_comm_handle(VELK_Comm));
  MPI_Comm *block = (MPI_Comm *)R_ExternalPtrAddr(handle);

  if (n == NA_INTEGER) {
    int size = comm_size_or_error(*block);
    Rprintf("Detected MPI world size: %d\n", size);
    if (size == 1) {
      Rf_warning("No worker processes found. Ensure mpirun was used with -n > 1.");
      *block = MPI_COMM_NULL;
    } else if (MPI_rank != 0 || world_session_ranks(nullptr) > 0) {
      // R sessions are no workers: operations on them would wait for ever.
      Rf_warning("Velk: mpiexec started R sessions on ranks other than 0 of this job, not Velk workers.");
      *block = MPI_COMM_NULL;
    }
    UNPROTECT(1);
    return handle;
  }
  if (n < 1) {
    Rf_warning("Positive process count required for spawn.");
    UNPROTECT(1);
    return handle;
  }
  if (comm_size_or_error(*block) > 1) {
    Rf_warning("Communicator already expanded. Returning current handle.");
    UNPROTECT(1);
    return handle;
  }

  *block = start_cluster(n)->comm;
  UNPROTECT(1);
  return handle;
}

extern "C" SEXP Velk_number_of_worker(SEXP handle) {
  MPI_Comm comm;
  if (!guard_handle(handle, &comm)) return R_NilValue;
  // A count of workers that can no longer be reached would read as usable.
  guard_not_broken(comm);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, 1));
  int *ranks = nullptr;
  INTEGER(out)[0] = live_ranks(comm, &ranks);
  UNPROTECT(1);
  return out;
}

// ==== renewal ======================================================================
//
// Replacements for the members gone, and `add` more workers, join the
// members still alive in one new communicator: those members and the
// session make a communicator of their own (members_comm, in which only
// they take part), the session spawns the new workers, the two sides
// meet in an intercommunicator (join_members), merge and put the result in
// order: the members alive keep their ranks, the
// replacements take the ranks of the dead, the added workers come last.
// The old communicators are left as they are (a disconnect would wait for
// the dead); the record follows its members to the new one under the same
// id, so every handle of the cluster does too.
Cluster *renew_cluster(Cluster *c, int add) {
  // The launcher's world: MPI_Finalize waits for all of it, the dead
  // too, which only the launcher can end (see Velk_mpi_finalize).
  if (c->comm == MPI_COMM_WORLD)
    Rf_error("Velk: the workers mpiexec started cannot be renewed or added to; spawn a cluster with "
             "velkCluster(n) for that");
  if (!cluster_can_renew(c))
    Rf_error("Velk: this cluster's workers cannot take part in a renewal (a worker program that does "
             "not announce it); start a new cluster with velkCluster()");
  int *live = nullptr;
  int nlive = live_ranks(c->comm, &live);
  int dead = c->nlost;
  int fresh = dead + add;
  if (fresh == 0) return c;
  int after = c->procs + add;
  // The keys of the merge's ranks: the session, the members alive, then
  // the new workers (the ranks of the dead first, ascending).
  int *key = (int *)R_alloc((size_t)after, sizeof(int));
  int *kept_from = (int *)R_alloc((size_t)after, sizeof(int));
  key[0] = 0;
  for (int i = 0; i < nlive; i++) key[1 + i] = live[i];
  int k = 1 + nlive;
  for (int r = 1; r < c->procs; r++)
    if (c->gone[r]) key[k++] = r;
  for (int r = c->procs; r < after; r++) key[k++] = r;
  for (int r = 0; r < after; r++) kept_from[r] = 0;
  for (int i = 0; i < nlive; i++) kept_from[live[i]] = live[i];
  // "k0,k1,...": at most 11 characters a key.
  char *join = R_alloc((size_t)after, 12);
  join[0] = '\0';
  for (int m = 0, used = 0; m < after; m++)
    used += std::snprintf(join + used, 12, m ? ",%d" : "%d", key[m]);
  // The group of the members that take part: the session, then those alive.
  SEXP group = PROTECT(Rf_allocVector(INTSXP, 1 + nlive));
  INTEGER(group)[0] = 0;
  for (int i = 0; i < nlive; i++) INTEGER(group)[1 + i] = live[i];
  int64_t length = serialized_length(group);
  MPI_Comm old = c->comm;
  op_run(
      old, "a renewal", true,
      [&] { op_broadcast_job(old, CMD_RENEW, group, length, 0); }, [] {});
  // From here the members alive are inside the renewal: until it is done
  // the cluster takes nothing else, and if it fails they stay there.
  mark_comm_broken(old, "its renewal failed midway; call velkStop() to release the workers");
  Renewal rn = {old, INTEGER(group), 1 + nlive, join, after};
  MPI_Comm merged = MPI_COMM_NULL, inter = MPI_COMM_NULL;
  char *rows = nullptr;
  int procs = 0;
  spawn_workers(fresh, &merged, &inter, &rows, &procs, &rn);
  process_rows_keep(rows, procs);
  Cluster *nc = cluster_replace(c, merged, inter, kept_from);
  if (VELK_Comm == old) {
    VELK_Comm = merged;
    MPI_procs = procs;
    process_options_publish(MPI_rank, MPI_procs, merged);
  }
  UNPROTECT(1);
  return nc;
}
