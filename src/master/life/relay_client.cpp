// Environment relay client: lets a session that the launcher did not start
// join a launcher-managed job, by importing the process-manager variables of
// a relay process the launcher started.
#include "master.h"
#include "platform.h"
#include "../../relay/envrelay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static PlatPipe *relay_pipe = nullptr;
// The launcher that runs the relay: it manages the job this session joined,
// with every daemon and worker of it, and must be gone after velkStop().
static long relay_launcher = -1;

#ifdef _WIN32
static const char *const relay_expr = "system.file('envrelay64.exe',package='Velk')";
#else
static const char *const relay_expr = "system.file('envrelay64',package='Velk')";
#endif

static SEXP launcher_option() { return Rf_GetOption1(Rf_install("Velk.mpiexec")); }

// Sets options(Velk.mpiexec = value); a failure is ignored.
static void set_launcher_option(const char *value) {
  SEXP val = PROTECT(Rf_ScalarString(Rf_mkChar(value)));
  SEXP call = PROTECT(Rf_lcons(Rf_install("options"), Rf_cons(val, R_NilValue)));
  SET_TAG(CDR(call), Rf_install("Velk.mpiexec"));
  int err = 0;
  R_tryEval(call, R_GlobalEnv, &err);
  UNPROTECT(2);
}

static double relay_timeout_s() { return option_number("Velk.relay.timeout", 30.0, false); }

// Whether this process already runs under a launcher, so there is nothing to import.
static bool is_set(const char *name) {
  const char *v = std::getenv(name);
  return v && *v;
}

static bool under_launcher() {
  if (is_set("PMI_RANK")) return true;
#if defined(OPEN_MPI) && !defined(_WIN32)
  if (is_set("OMPI_COMM_WORLD_SIZE") || is_set("PMIX_RANK")) return true;
#endif
  return false;
}

// Host names compared as launchers report them: without the domain.
static bool same_host(const char *other) {
  char here[256];
  plat_hostname(here, sizeof here);
  size_t a = std::strcspn(here, "."), b = std::strcspn(other, ".");
  return a == b && std::strncmp(here, other, a) == 0;
}

// The host the relay ran on, as its launcher named it (null: not said).
static const char *block_host(const char *block) {
  for (size_t at = 0; at < RELAY_BUF_SZ && block[at] != '\0';) {
    const char *entry = block + at;
    if (std::strncmp(entry, "PMIX_HOSTNAME=", 14) == 0) return entry + 14;
    at += std::strlen(entry) + 1;
  }
  return nullptr;
}

#ifndef _WIN32
// Whether the launcher's error stream holds the relay's other-host report.
// *there gets the relay's host when the report names it.
static bool log_says_other_host(const char *path, char *there, size_t size) {
  there[0] = '\0';
  FILE *f = std::fopen(path, "r");
  if (!f) return false;
  char line[1024];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    if (!std::strstr(line, RELAY_OTHER_HOST_TEXT)) continue;
    found = true;
    const char *at = std::strstr(line, "runs on host ");
    if (at) velk_format(there, size, "%.*s", (int)std::strcspn(at + 13, ", \n"), at + 13);
  }
  std::fclose(f);
  std::remove(path);
  return found;
}
#endif

[[noreturn]] static void refuse_other_host(const char *there) {
  char here[256];
  plat_hostname(here, sizeof here);
  Rf_error("Velk: the launcher (option Velk.mpiexec) started the relay on %s%s, not on this "
           "session's host %s, so this session cannot join its job.\nPut this host (%s) first "
           "in the hostfile.",
           there ? "host " : "another host", there ? there : "", here, here);
}

// The launcher that starts the relay, into launcher: 1 when the relay must
// run, 0 when MPI starts without it (under a launcher already, or as a
// POSIX singleton), -1 when it cannot run (a warning says why).
static int relay_launcher_line(char *launcher, size_t size) {
#ifdef _WIN32
  if (!std::getenv("MSMPI_BIN")) {
    Rf_warning("MS-MPI is required to run Velk on Windows.\nplease install MS-MPI.\n"
               "(https://learn.microsoft.com/en-us/message-passing-interface/microsoft-mpi)\n"
               "requires installation of MSMpiSetup.exe\n"
               "require install msmpisdk.msi if you wanna build Velk");
    return -1;
  }
  if (under_launcher()) return 0;
  SEXP opt = launcher_option();
  if (TYPEOF(opt) == STRSXP && XLENGTH(opt) >= 1) {
    velk_format(launcher, size, "%s", CHAR(STRING_ELT(opt, 0)));
  } else {
    velk_format(launcher, size, "%s", "mpiexec -n 1");
    set_launcher_option("mpiexec -n 1");
  }
  return 1;
#else
  // On POSIX a session started the ordinary way starts MPI as a singleton;
  // the relay runs only when the user names a launcher.
  if (under_launcher()) return 0;
  SEXP opt = launcher_option();
  if (TYPEOF(opt) != STRSXP || XLENGTH(opt) < 1) return 0;
#if !defined(OPEN_MPI)
  Rf_warning("Velk: the environment relay (option Velk.mpiexec) needs Open MPI; this build uses "
             "another MPI, so MPI starts as a singleton");
  return 0;
#endif
  velk_format(launcher, size, "%s", CHAR(STRING_ELT(opt, 0)));
  return 1;
#endif
}

// The shell line that starts the relay under the launcher, into cmdline;
// on POSIX, log gets the file the launcher's messages are copied into.
static void relay_command_line(const char *launcher, const char *pipename, char *cmdline, size_t size,
                               char *log, size_t log_size) {
  int failed = 1;
  SEXP path = PROTECT(eval_source_text(relay_expr, &failed));
  char relay[8192];
  velk_format(relay, sizeof relay, "%s",
              !failed && TYPEOF(path) == STRSXP && XLENGTH(path) >= 1 ? CHAR(STRING_ELT(path, 0)) : "");
  UNPROTECT(1);
#ifdef _WIN32
  (void)log_size;
  log[0] = '\0';
  velk_format(cmdline, size, "%s \"%s\" %s", launcher, relay, pipename);
#else
  // A launcher told to recover from failures exits with 0 whatever its
  // processes did, so the relay's reasons arrive only as text: its error
  // stream is copied into a file (and still shown) for the session to read
  // when the relay does not connect.
  int log_failed = 1;
  SEXP log_path = PROTECT(eval_source_text("tempfile('velk-launcher-', fileext = '.log')", &log_failed));
  velk_format(log, log_size, "%s",
              !log_failed && TYPEOF(log_path) == STRSXP ? CHAR(STRING_ELT(log_path, 0)) : "/dev/null");
  UNPROTECT(1);
  // The launcher's line stands alone (its own line, its own group): it may
  // hold several commands, or end in a comment.
  velk_format(cmdline, size, "{ {\n%s \"%s\" %s\n} 2>&1 1>&3 | tee -a \"%s\" 1>&2; } 3>&1", launcher,
              relay, pipename, log);
#endif
}

// The relay did not connect (got 0: it ended or the time-out passed; -1:
// err says why): what was started goes, and the session is told why.
static void relay_not_connected(PlatPipe *pipe, long child, int got, const char *log, const char *err) {
  plat_pipe_close(pipe);
  bool ended = !plat_child_running(child);
  plat_end_detached(child);  // nothing of the failed attempt stays behind
#ifndef _WIN32
  char there[256];
  if (ended && log_says_other_host(log, there, sizeof there)) refuse_other_host(there[0] ? there : nullptr);
#else
  (void)log;
  if (ended && plat_child_exit_status(child) == RELAY_OTHER_HOST) refuse_other_host(nullptr);
#endif
  if (got == 0) {
    Rf_warning("connection from envrelay seems to have failed.\n%s",
               ended ? "The launcher ended before the relay connected (see its messages above)."
                     : "No connection within the time-out (option Velk.relay.timeout).");
  } else {
    Rf_warning("connection from envrelay seems to have failed.\n%s", err);
  }
}

// Puts the relay's variables into this process's environment, after checking
// that they are this host's.  False (the pipe closed) when the block could
// not be read.
static bool import_block(PlatPipe *pipe, long child) {
  static char block[RELAY_BUF_SZ];
  std::memset(block, 0, sizeof block);
  if (!plat_pipe_read(pipe, block, sizeof block)) {
    plat_pipe_close(pipe);
    Rf_warning("Velk: reading the environment block from envrelay failed");
    return false;
  }
  block[RELAY_BUF_SZ - 1] = '\0';
  block[RELAY_BUF_SZ - 2] = '\0';
  // Another host's variables would make MPI_Init join a job there, and the
  // launcher ends this process when that fails: check before importing any.
  const char *relay_host = block_host(block);
  if (relay_host && !same_host(relay_host)) {
    char there[256];
    velk_format(there, sizeof there, "%s", relay_host);
    plat_pipe_close(pipe);
    plat_end_detached(child);
    refuse_other_host(there);
  }
  Rprintf("Import MPI environment variables.\n");
  Rprintf("---------------------------------\n");
  for (size_t at = 0; at < RELAY_BUF_SZ && block[at] != '\0';) {
    const char *entry = block + at;
    Rprintf(" %s\n", entry);
    plat_putenv_entry(entry);
    at += std::strlen(entry) + 1;
  }
  Rprintf("---------------------------------\n");
  return true;
}

int import_mpi_environment() {
  char launcher[8192];
  int wanted = relay_launcher_line(launcher, sizeof launcher);
  if (wanted <= 0) return wanted < 0 ? 1 : 0;
  if (relay_pipe) return 0;  // already imported in this process

  Rprintf("Since this process was not started under mpiexec,\nstart up the cheat MPI master process:D\n");
  char pipename[8192], err[1024];
  PlatPipe *pipe = plat_pipe_create(pipename, sizeof pipename, plat_getpid(), err, sizeof err);
  if (!pipe) {
    Rf_warning("Invalid handle value : named pipe %s", pipename[0] ? pipename : err);
    return 1;
  }
  char cmdline[8192], log[4096];
  relay_command_line(launcher, pipename, cmdline, sizeof cmdline - 1, log, sizeof log);
  long child = plat_spawn_detached(cmdline, err, sizeof err);
  if (child < 0) {
    plat_pipe_close(pipe);
    Rf_warning("%s", err);
    return 1;
  }
  // Bounded: a launcher that fails, or a relay that never connects, must not
  // hold the session forever.
  double timeout = relay_timeout_s();
  int got = plat_pipe_accept(pipe, child, (int64_t)(timeout * 1000), err, sizeof err);
  if (got != 1) {
    relay_not_connected(pipe, child, got, log, err);
    return 1;
  }
  if (!import_block(pipe, child)) return 1;
  relay_pipe = pipe;
  relay_launcher = child;
#ifndef _WIN32
  std::remove(log);  // the copy keeps writing into the unlinked file: no matter
#endif
  return 0;
}

void relay_notice(double timeout_s) {
  if (!relay_pipe) return;
  static char notice[RELAY_BUF_SZ];
  std::memset(notice, 0, sizeof notice);
  std::memcpy(notice, "EOT", 3);
  if (plat_pipe_write(relay_pipe, notice, sizeof notice)) plat_pipe_flush(relay_pipe);
  plat_pipe_close(relay_pipe);
  relay_pipe = nullptr;
  // The launcher leaves when its job is over; it may not be (a worker that
  // lost its master, a daemon on a host that went away).  Ending it takes
  // its daemons and their workers along, on every host.
  int64_t deadline = plat_now_ns() + (int64_t)(timeout_s * 1e9);
  while (plat_child_running(relay_launcher) && plat_now_ns() < deadline) plat_sleep_us(20000);
  plat_end_detached(relay_launcher);
  relay_launcher = -1;
}
