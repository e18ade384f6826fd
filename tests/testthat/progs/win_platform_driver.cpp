// The Windows platform layer as the master uses it, for running under wine:
//   win_platform_driver DIR       prints name=value for each check below
//   win_platform_driver sleep N   sleeps N seconds (a process to wait for or end)
// DIR is a scratch directory (Windows path) the checks may write into.
#include "platform.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

static std::string self;

static void put(const char *name, const std::string &value) { std::printf("%s=%s\n", name, value.c_str()); }
static std::string num(long long v) { return std::to_string(v); }

static void collect(const char *name, void *ctx) { ((std::vector<std::string> *)ctx)->push_back(name); }

static long start(const std::string &cmdline) {
  char err[512];
  long pid = plat_spawn_detached(cmdline.c_str(), err, sizeof err);
  if (pid < 0) std::printf("spawn failed: %s\n", err);
  return pid;
}

// Waits up to seconds for a started process to end; 1 when it did.
static int ended_within(long pid, double seconds) {
  int64_t deadline = plat_now_ns() + (int64_t)(seconds * 1e9);
  while (plat_child_running(pid))
    if (plat_now_ns() > deadline) return 0;
    else plat_sleep_us(20000);
  return 1;
}

int main(int argc, char **argv) {
  self = argv[0];
  if (argc == 3 && std::strcmp(argv[1], "sleep") == 0) {
    Sleep((DWORD)std::atoi(argv[2]) * 1000);
    return 0;
  }
  if (argc != 2) return 2;
  std::string dir = std::string(argv[1]) + "\\velk-workers";

  // The last-words directory: made once, found again, its entries listed.
  int a = plat_make_private_dir(dir.c_str()), b = plat_make_private_dir(dir.c_str());
  put("private_dir", num(a) + " " + num(b));
  for (const char *f : {"\\41.started", "\\41.last"}) {
    FILE *fp = std::fopen((dir + f).c_str(), "w");
    if (fp) std::fclose(fp);
  }
  std::vector<std::string> names;
  int rc = plat_each_dir_entry(dir.c_str(), collect, &names);
  std::sort(names.begin(), names.end());
  std::string listed;
  for (auto &n : names) listed += (listed.empty() ? "" : ",") + n;
  put("dir_entries", num(rc) + " " + listed);
  put("dir_missing", num(plat_each_dir_entry((dir + "\\nothing").c_str(), collect, &names)));

  // What the spawn checks before it asks MPI to start a program.
  put("executable", num(plat_is_executable(self.c_str())) + " " + num(plat_is_executable(dir.c_str())) + " " +
                        num(plat_is_executable((dir + "\\none.exe").c_str())) + " " + num(plat_is_executable("")));

  // Defaults never override the user's value; entries keep their own copy.
  plat_setenv_default("VELK_T_UNSET", "a");
  _putenv("VELK_T_SET=b");
  plat_setenv_default("VELK_T_SET", "c");
  put("setenv_default", std::string(std::getenv("VELK_T_UNSET")) + " " + std::getenv("VELK_T_SET"));
  {
    char entry[64];
    std::snprintf(entry, sizeof entry, "%s", "VELK_T_ENTRY=two words");
    plat_putenv_entry(entry);
    std::memset(entry, 0, sizeof entry);
  }
  const char *e = std::getenv("VELK_T_ENTRY");
  put("putenv_entry", e ? e : "<unset>");
  std::vector<std::string> seen;
  plat_each_env_entry([](const char *entry, void *ctx) {
    if (std::strncmp(entry, "VELK_T_", 7) == 0) ((std::vector<std::string> *)ctx)->push_back(entry);
  }, &seen);
  std::sort(seen.begin(), seen.end());
  std::string all;
  for (auto &s : seen) all += (all.empty() ? "" : ",") + s;
  put("env_entries", all);

  put("pid_alive_self", num(plat_pid_alive(plat_getpid())));
  char host[256];
  plat_hostname(host, sizeof host);
  put("hostname_set", num(host[0] != '\0'));
  int64_t t0 = plat_now_ns();
  plat_sleep_us(50000);
  put("slept_ms_at_least_45", num(plat_now_ns() - t0 >= 45000000));

  // A launcher that ends: its exit status, and its process id gone.
  long quick = start("cmd /c exit 5");
  int ended = ended_within(quick, 20);
  int status = plat_child_exit_status(quick);
  put("child_exit", num(ended) + " " + num(status) + " " + num(plat_pid_alive(quick)));

  // The wait for the relay: given up as soon as the launcher ends, or at the
  // time-out while it runs.
  char name[512], err[512];
  PlatPipe *pipe = plat_pipe_create(name, sizeof name, plat_getpid(), err, sizeof err);
  put("pipe_name_ok", num(pipe && std::string(name) == "\\\\.\\pipe\\Velk_" + num(plat_getpid())));
  long gone = start("cmd /c exit 0");
  t0 = plat_now_ns();
  int got = plat_pipe_accept(pipe, gone, 20000, err, sizeof err);
  put("accept_launcher_ended", num(got) + " " + num(plat_now_ns() - t0 < 10000000000LL));
  long sleeper = start("\"" + self + "\" sleep 30");
  t0 = plat_now_ns();
  got = plat_pipe_accept(pipe, sleeper, 700, err, sizeof err);
  int64_t waited = plat_now_ns() - t0;
  put("accept_timeout", num(got) + " " + num(waited >= 650000000LL && waited < 10000000000LL));
  plat_pipe_close(pipe);
  // Ending a started launcher ends it.
  plat_end_detached(sleeper);
  put("end_detached", num(ended_within(sleeper, 5)));

  // Ending a worker by its process id.
  long worker = start("\"" + self + "\" sleep 30");
  plat_sleep_us(200000);
  int before = plat_pid_alive(worker);
  // By its creation time: a wrong one would leave the worker running.
  plat_kill(worker, plat_pid_start(worker));
  put("kill", num(before) + " " + num(ended_within(worker, 5)));

  // A shared segment: made and filled, mapped copy-on-write (a write to one
  // view is not seen by another), and gone once its maker closed it and no
  // view is left.
  std::vector<double> data(1 << 18);
  for (size_t i = 0; i < data.size(); i++) data[i] = (double)i;
  size_t bytes = data.size() * sizeof(double);
  PlatSegment seg;
  int made = plat_segment_create(data.data(), bytes, nullptr, &seg, err, sizeof err);
  double *first = (double *)plat_segment_map(&seg, bytes, err, sizeof err);
  int same = first && std::memcmp(first, data.data(), bytes) == 0;
  if (first) first[5] = -1;
  double *second = (double *)plat_segment_map(&seg, bytes, err, sizeof err);
  int untouched = second && second[5] == 5.0;
  plat_segment_unmap(first, bytes);
  plat_segment_unmap(second, bytes);
  plat_segment_close(&seg);
  int released = plat_segment_map(&seg, bytes, err, sizeof err) == nullptr;
  put("segment", num(made) + " " + num(same) + " " + num(untouched) + " " + num(released));

  // A journal file: locked against a second opener, appended to, read at
  // an offset, cut; and a stop signal noted instead of ending the process.
  std::string jpath = std::string(argv[1]) + "\\journal";
  int in_use = 0;
  int fd = plat_file_open_locked(jpath.c_str(), &in_use, err, sizeof err);
  int second_fd = plat_file_open_locked(jpath.c_str(), &in_use, err, sizeof err);
  int appended = plat_file_append(fd, "abcdef", 6, err, sizeof err);
  char back[4] = {0};
  int64_t got_bytes = plat_file_read_at(fd, back, 3, 2);
  int cut = plat_file_truncate(fd, 1);
  int appended2 = plat_file_append(fd, "z", 1, err, sizeof err);
  char whole[3] = {0};
  plat_file_read_at(fd, whole, 2, 0);
  put("journal_file", num(fd >= 0) + " " + num(second_fd) + " " + num(in_use) + " " + num(appended) + " " +
                          num((int)got_bytes) + back + " " + num(cut) + num(appended2) + " " + whole + " " +
                          num((int)plat_file_size(fd)));
  plat_file_close(fd);
  plat_stop_signals_catch();
  raise(SIGTERM);
  int seen_sig = plat_stop_signal_seen();
  plat_stop_signals_release();
  put("stop_signal", num(seen_sig == SIGTERM));
  std::fflush(stdout);
  return 0;
}
