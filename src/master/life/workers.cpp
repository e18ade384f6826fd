// Workers the master must end itself (a failed start-up, a shutdown they do
// not follow) and what they leave behind: their last words and their R
// temporary directories.
#include "master.h"
#include "platform.h"

#include <cstring>

// Ends worker processes of this host by pid and clears up what they leave. Preparation makes a
// private directory under R's session temporary directory and names it in the environment. Ending
// goes from a request, through a grace period, to a kill, and the pid is checked against its start
// time at each step. Process tables are read from row 1, since row 0 is not a worker.
void lastwords_prepare() {
  int failed = 1;
  SEXP t = PROTECT(eval_source_text("tempdir()", &failed));
  if (!failed && TYPEOF(t) == STRSXP && XLENGTH(t) == 1) {
    char dir[4096], entry[4200];
    velk_format(dir, sizeof dir, "%s/velk-workers", CHAR(STRING_ELT(t, 0)));
    if (plat_make_private_dir(dir) == 0) {
      velk_format(entry, sizeof entry, "%s=%s", LASTWORDS_DIR_VARIABLE, dir);
      plat_putenv_entry(entry);
    }
  }
  UNPROTECT(1);
}

// Only a directory R itself named Rtmp... is ever removed.
static void remove_worker_tempdir(long pid) {
  char dir[4096];
  if (!lastwords_tempdir(pid, dir, sizeof dir)) return;
  // R on Windows names its temporary directories with backslashes.
  const char *base = dir + std::strlen(dir);
  while (base > dir && base[-1] != '/' && base[-1] != '\\') base--;
  // For "/tmp/RtmpAb1" base is "RtmpAb1"; a path ending in a separator gives an empty base and is
  // left alone.
  if (std::strncmp(base, "Rtmp", 4) != 0) return;
  SEXP call = PROTECT(Rf_lang4(Rf_install("unlink"), Rf_mkString(dir), Rf_ScalarLogical(TRUE),
                               Rf_ScalarLogical(TRUE)));
  SET_TAG(CDDR(call), Rf_install("recursive"));
  SET_TAG(CDR(CDDR(call)), Rf_install("force"));
  int err = 0;
  // An R error in unlink stops here instead of jumping out of the caller's loop over the remaining
  // workers.
  R_tryEval(call, R_BaseEnv, &err);
  UNPROTECT(1);
}

// A worker's pid may be given to another process once the worker is gone:
// only the process that started then is ours (start 0: not known).
static bool still_ours(long pid, uint64_t start) { return plat_pid_is(pid, start) != 0; }

static int count_alive(const long *pids, const uint64_t *starts, int n) {
  int alive = 0;
  for (int i = 0; i < n; i++)
    if (still_ours(pids[i], starts ? starts[i] : 0)) alive++;
  return alive;
}

// Open MPI's daemon (4.1, with recovery on) was seen to stop serving the
// next start for good when several of its processes ended at the same
// moment: so they are ended one at a time, each given a moment after it is
// gone (reaped by the daemon) before the next is signalled.
constexpr int64_t END_GAP_US = 20000;

static void signal_in_turn(const long *pids, const uint64_t *starts, int n, double seconds, bool kill) {
  int64_t deadline = plat_now_ns() + (int64_t)(seconds * 1e9);
  for (int i = 0; i < n; i++) {
    uint64_t start = starts ? starts[i] : 0;
    if (!still_ours(pids[i], start)) continue;
    if (kill)
      plat_kill(pids[i], start);
    else
      plat_terminate(pids[i], start);
    while (still_ours(pids[i], start) && plat_now_ns() < deadline) plat_sleep_us(1000);
    if (i + 1 < n) plat_sleep_us(END_GAP_US);
  }
}

int end_workers(const long *pids, const uint64_t *starts, int n, double grace_s) {
  signal_in_turn(pids, starts, n, grace_s, false);
  int killed = count_alive(pids, starts, n);
  if (killed) signal_in_turn(pids, starts, n, 2.0, true);
  for (int i = 0; i < n; i++)
    if (!still_ours(pids[i], starts ? starts[i] : 0)) remove_worker_tempdir(pids[i]);
  return killed;
}

void append_last_words(char *msg, size_t size, long pid) {
  char words[600];
  if (!lastwords_read(pid, words, sizeof words)) return;
  size_t used = std::strlen(msg);
  // Appends only if at least one character fits before the terminator; msg must already be a
  // terminated string.
  if (used + 1 < size) velk_format(msg + used, size - used, "\nIts last words: %s", words);
}

bool local_row(const ProcessRow *row) {
  return std::strcmp(row->host, own_processor_name()) == 0 && row->pid > 0;
}

// Returns how many workers were found alive at the start, not how many were killed.
int end_local_workers(const ProcessRow *rows, int n, double grace_s) {
  long *pids = (long *)R_alloc(n > 0 ? (size_t)n : 1, sizeof(long));
  uint64_t *starts = (uint64_t *)R_alloc(n > 0 ? (size_t)n : 1, sizeof(uint64_t));
  int k = 0;
  for (int r = 1; r < n; r++)
    if (local_row(&rows[r]) && still_ours(rows[r].pid, rows[r].started)) {
      pids[k] = rows[r].pid;
      starts[k++] = rows[r].started;
    }
  end_workers(pids, starts, k, grace_s);
  return k;
}

// True means all gone or time run out; false means only a user interrupt.
bool wait_local_workers_gone(const ProcessRow *rows, int n, double timeout_s) {
  int64_t deadline = plat_now_ns() + (int64_t)(timeout_s * 1e9);
  int64_t sleep_us = 100;
  int64_t next_check = plat_now_ns() + CHECK_INTERVAL_NS;
  for (;;) {
    int alive = 0;
    for (int r = 1; r < n; r++)
      if (local_row(&rows[r]) && still_ours(rows[r].pid, rows[r].started)) alive++;
    if (alive == 0 || plat_now_ns() > deadline) return true;
    if (plat_now_ns() > next_check) {
      if (user_interrupt_pending()) return false;
      next_check = plat_now_ns() + CHECK_INTERVAL_NS;
    }
    plat_sleep_us(sleep_us);
    // Sleeps double from 100 us: 200, 400, up to 12800, then 25600, where they stay.
    if (sleep_us < 20000) sleep_us *= 2;
  }
}
