// Last words: a worker that must die, or cannot start, leaves the reason in a
// small file, and the master, which notices the death by other means (a pid
// that is gone, a time-out), reads it to say why.
//
// The directory belongs to the master: it creates it and names it in the
// environment before MPI starts, so every worker it spawns inherits the name
// (spawned processes get the environment of MPI's start-up, not today's).
// Per worker, by process id:
//   <pid>.started  written first thing; once R runs, its one line is the
//                  worker's R temporary directory (removed by the master when
//                  it has to end the worker)
//   <pid>.last     the reason the worker gave up
#include "velk.h"
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *const LASTWORDS_DIR_VARIABLE = "VELK_LASTWORDS_DIR";

static bool lastwords_path(char *buf, size_t size, long pid, const char *suffix) {
  const char *dir = std::getenv(LASTWORDS_DIR_VARIABLE);
  if (!dir || !*dir) return false;
  velk_format(buf, size, "%s/%ld.%s", dir, pid, suffix);
  return true;
}

static void write_text(long pid, const char *suffix, const char *text) {
  char path[4200];
  if (!lastwords_path(path, sizeof path, pid, suffix)) return;
  FILE *f = std::fopen(path, "w");
  if (!f) return;
  std::fputs(text, f);
  std::fclose(f);
}

static bool read_text(long pid, const char *suffix, char *buf, size_t size) {
  buf[0] = '\0';
  char path[4200];
  if (!lastwords_path(path, sizeof path, pid, suffix)) return false;
  FILE *f = std::fopen(path, "r");
  if (!f) return false;
  size_t n = std::fread(buf, 1, size - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
  return true;
}

void lastwords_started(const char *tempdir) { write_text(plat_getpid(), "started", tempdir ? tempdir : ""); }

void lastwords_write(const char *text) { write_text(plat_getpid(), "last", text); }

bool lastwords_read(long pid, char *buf, size_t size) { return read_text(pid, "last", buf, size) && buf[0]; }

bool lastwords_tempdir(long pid, char *buf, size_t size) { return read_text(pid, "started", buf, size) && buf[0]; }

namespace {
struct PidList {
  long *pids;
  int max, n, total;
};
}  // namespace

static void collect_started(const char *name, void *ctx) {
  PidList *l = (PidList *)ctx;
  const char *dot = std::strrchr(name, '.');
  if (!dot || std::strcmp(dot, ".started") != 0) return;
  long pid = std::strtol(name, nullptr, 10);
  if (pid <= 0) return;
  if (l->n < l->max) l->pids[l->n++] = pid;
  l->total++;
}

int lastwords_started_pids(long *pids, int max) {
  const char *dir = std::getenv(LASTWORDS_DIR_VARIABLE);
  if (!dir || !*dir) return 0;
  PidList l = {pids, max, 0, 0};
  plat_each_dir_entry(dir, collect_started, &l);
  return l.total;
}

void lastwords_forget(long pid) {
  char path[4200];
  static const char *const suffixes[] = {"started", "last"};
  for (const char *suffix : suffixes)
    if (lastwords_path(path, sizeof path, pid, suffix)) std::remove(path);
}
