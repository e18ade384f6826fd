// Windows side of the platform layer: a named pipe, CreateProcessA for the
// launcher.
#ifdef _WIN32

#include "platform.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <process.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

// Implements clocks, process control, the relay pipe, environment and directory walks over Win32
// calls, with stubs where this side has no counterpart. Processes are named by an id plus a
// creation time, where a time of 0 means unknown and turns the identity check off. A pipe is
// created, then accepted while a launched process is watched, and its reads and writes go through
// one shared routine. Spawning leaves a process handle and id in two file-level variables, which
// the child functions use before falling back to a lookup by id.
int64_t plat_now_ns() {
  static LARGE_INTEGER freq = {};
  if (freq.QuadPart == 0) QueryPerformanceFrequency(&freq);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return (int64_t)((double)now.QuadPart * 1e9 / (double)freq.QuadPart);
}

void plat_sleep_us(int64_t us) {
  if (us <= 0) return;
  // Sleep takes whole milliseconds, so the wait is rounded up: 1 us becomes 1 ms and 1500 us
  // becomes 2 ms. Rounding down would turn short waits into Sleep(0).
  Sleep((DWORD)((us + 999) / 1000));
}

void plat_yield() { SwitchToThread(); }

// Windows has no per-process limit on open handles worth checking here.
int plat_raise_fd_limit(long *soft, long *hard) {
  *soft = *hard = -1;
  return 0;
}
long plat_open_fds() { return -1; }

long plat_getpid() { return (long)_getpid(); }

int plat_pid_alive(long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)pid);
  if (!h) return 0;
  DWORD r = WaitForSingleObject(h, 0);
  CloseHandle(h);
  // A process handle is signalled once its process ends, so a zero wait that times out means it
  // still runs. Opening the id is not proof enough, because an ended process stays openable while
  // somebody holds a handle to it.
  return r == WAIT_TIMEOUT ? 1 : 0;
}

static uint64_t creation_time(HANDLE h) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return 0;
  return ((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime;
}

uint64_t plat_pid_start(long pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, (DWORD)pid);
  if (!h) return 0;
  // An ended process reports 0 even if its creation time could still be read.
  uint64_t t = WaitForSingleObject(h, 0) == WAIT_TIMEOUT ? creation_time(h) : 0;
  CloseHandle(h);
  return t;
}

int plat_pid_is(long pid, uint64_t start) {
  if (!plat_pid_alive(pid)) return 0;
  // If the process ends between the two checks, plat_pid_start gives 0, which cannot equal a
  // nonzero start, so the answer is still no.
  return start == 0 || plat_pid_start(pid) == start ? 1 : 0;
}

// The handle names one process: compared and ended through it, a successor
// that took the id meanwhile is never reached.
void plat_terminate(long pid, uint64_t start) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
  if (!h) return;
  // creation_time gives 0 on failure, so with a nonzero start an unreadable process is left alone.
  if (start == 0 || creation_time(h) == start) TerminateProcess(h, 1);
  CloseHandle(h);
}

void plat_kill(long pid, uint64_t start) { plat_terminate(pid, start); }

int plat_make_private_dir(const char *path) {
  // A name that already exists counts as success, so repeated calls do no harm.
  if (CreateDirectoryA(path, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return 0;
  return -1;
}

int plat_each_dir_entry(const char *dir, void (*fn)(const char *, void *), void *ctx) {
  char pattern[MAX_PATH + 8];
  std::snprintf(pattern, sizeof pattern, "%s\\*", dir);
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  do {
    if (std::strcmp(fd.cFileName, ".") == 0 || std::strcmp(fd.cFileName, "..") == 0) continue;
    // The name is bare, without the directory, and lives in fd, which the next FindNextFileA
    // overwrites; fn must copy what it wants to keep.
    fn(fd.cFileName, ctx);
  } while (FindNextFileA(h, &fd));
  FindClose(h);
  return 0;
}

int plat_is_executable(const char *path) {
  if (!path || !*path) return 0;
  DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// MS-MPI's launcher does not forward the session's input.
int plat_stdin_detach() { return -1; }
void plat_stdin_restore(int) {}

void plat_prefer_huge_pages(void *, size_t) {}

void plat_release_pages(void *, size_t) {}

void plat_setenv_default(const char *name, const char *value) {
  const char *v = std::getenv(name);
  // A variable that is set but empty counts as unset and receives the default.
  if (!v || !*v) _putenv_s(name, value);
}

int plat_putenv_entry(const char *entry) { return _putenv(entry); }  // keeps its own copy

int plat_each_env_entry(void (*fn)(const char *, void *), void *ctx) {
  char *env = GetEnvironmentStrings();
  if (!env) return -1;
  // The block is a run of NUL-terminated strings closed by an empty one. For "A=1" followed by
  // "B=2", e advances by 3 + 1 = 4 to reach the second entry, and stops at the empty string after
  // it.
  for (char *e = env; *e; e += std::strlen(e) + 1) fn(e, ctx);
  FreeEnvironmentStringsA(env);
  return 0;
}

// Reads GetLastError itself, so it has to run before any cleanup call that could replace the code.
static void last_error_text(char *err, size_t errsize) {
  if (!err || !errsize) return;
  char *text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                 nullptr, GetLastError(), LANG_USER_DEFAULT, (LPSTR)&text, 0, nullptr);
  std::snprintf(err, errsize, "%s", text ? text : "unknown system error");
  if (text) LocalFree(text);
}

// ---- relay pipe ------------------------------------------------------------
// The server end is overlapped so that the wait for the relay's connection
// can be bounded and the launcher watched; reads and writes still complete
// before they return.

struct PlatPipe {
  HANDLE h;
  // Chooses the path in transfer: a handle opened for overlapped use needs an OVERLAPPED with each
  // call, one opened without it blocks by itself.
  bool overlapped;
};

PlatPipe *plat_pipe_create(char *name, size_t namesize, long pid, char *err, size_t errsize) {
  // The name is written into the caller's buffer, ready to be handed to the side that opens the
  // pipe.
  std::snprintf(name, namesize, "\\\\.\\pipe\\Velk_%d", (int)pid);
  HANDLE h = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED, 0, 1,
                              8192, 8192, 60000, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    last_error_text(err, errsize);
    return nullptr;
  }
  PlatPipe *p = (PlatPipe *)std::calloc(1, sizeof(PlatPipe));
  p->h = h;
  p->overlapped = true;
  return p;
}

// Holding this handle keeps the id in launched_pid from being reused, so the pair names one
// process until it is replaced or ended.
static HANDLE launched_process = nullptr;
static long launched_pid = -1;

// Returns 1 once a client is connected, 0 when the deadline passes or the watched process ends,
// and -1 with a message on an error.
int plat_pipe_accept(PlatPipe *p, long watch, int64_t timeout_ms, char *err, size_t errsize) {
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (ConnectNamedPipe(p->h, &ov)) {
    CloseHandle(ov.hEvent);
    return 1;
  }
  DWORD e = GetLastError();
  // The client connected between the pipe's creation and this call; no wait is pending then, so
  // the event would not be signalled.
  if (e == ERROR_PIPE_CONNECTED) {
    CloseHandle(ov.hEvent);
    return 1;
  }
  if (e != ERROR_IO_PENDING) {
    last_error_text(err, errsize);
    CloseHandle(ov.hEvent);
    return -1;
  }
  int64_t deadline = plat_now_ns() + timeout_ms * 1000000LL;
  for (;;) {
    // Waiting in slices of 100 ms lets the loop look at the watched process and the deadline
    // between them.
    if (WaitForSingleObject(ov.hEvent, 100) == WAIT_OBJECT_0) {
      DWORD n;
      BOOL ok = GetOverlappedResult(p->h, &ov, &n, FALSE);
      if (!ok) last_error_text(err, errsize);
      CloseHandle(ov.hEvent);
      return ok ? 1 : -1;
    }
    if ((watch > 0 && !plat_child_running(watch)) || plat_now_ns() > deadline) {
      CancelIo(p->h);
      CloseHandle(ov.hEvent);
      return 0;
    }
  }
}

PlatPipe *plat_pipe_open(const char *name) {
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  PlatPipe *p = (PlatPipe *)std::calloc(1, sizeof(PlatPipe));
  p->h = h;
  p->overlapped = false;
  return p;
}

static int transfer(PlatPipe *p, void *buf, size_t n, bool write) {
  DWORD done = 0;
  if (!p->overlapped) {
    BOOL ok = write ? WriteFile(p->h, buf, (DWORD)n, &done, nullptr) : ReadFile(p->h, buf, (DWORD)n, &done, nullptr);
    return ok && (write ? done == n : done > 0) ? 1 : 0;
  }
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  BOOL ok = write ? WriteFile(p->h, buf, (DWORD)n, &done, &ov) : ReadFile(p->h, buf, (DWORD)n, &done, &ov);
  // Waits for the pending operation to finish, which also keeps ov and its event valid for as long
  // as the system uses them.
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(p->h, &ov, &done, TRUE);
  CloseHandle(ov.hEvent);
  // A write succeeds only if all n bytes went out, a read as soon as it got at least one.
  return ok && (write ? done == n : done > 0) ? 1 : 0;
}

int plat_pipe_write(PlatPipe *p, const void *buf, size_t n) { return transfer(p, (void *)buf, n, true); }

int plat_pipe_read(PlatPipe *p, void *buf, size_t n) { return transfer(p, buf, n, false); }

// On a pipe this blocks until the other end has read everything written.
void plat_pipe_flush(PlatPipe *p) { FlushFileBuffers(p->h); }

void plat_pipe_close(PlatPipe *p) {
  if (!p) return;
  CloseHandle(p->h);
  std::free(p);
}

long plat_spawn_detached(const char *cmdline, char *err, size_t errsize) {
  STARTUPINFOA si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_SHOWMINIMIZED;
  PROCESS_INFORMATION pi;
  std::memset(&pi, 0, sizeof pi);
  char line[8192];
  // CreateProcessA takes a writable command line, hence the local copy.
  std::snprintf(line, sizeof line, "%s", cmdline);
  if (!CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE, nullptr,
                      nullptr, &si, &pi)) {
    last_error_text(err, errsize);
    return -1;
  }
  if (pi.hThread) CloseHandle(pi.hThread);
  // Kept (unlike a fire-and-forget start) so that the wait for the relay
  // can notice a launcher that ended.
  if (launched_process) CloseHandle(launched_process);
  launched_process = pi.hProcess;
  launched_pid = (long)pi.dwProcessId;
  return launched_pid;
}

int plat_child_running(long pid) {
  if (pid == launched_pid && launched_process) return WaitForSingleObject(launched_process, 0) == WAIT_TIMEOUT;
  return plat_pid_alive(pid);
}

int plat_child_exit_status(long pid) {
  DWORD code = 0;
  if (pid == launched_pid && launched_process && GetExitCodeProcess(launched_process, &code)) return (int)code;
  return -1;
}

void plat_end_detached(long pid) {
  if (pid == launched_pid && launched_process) {
    TerminateProcess(launched_process, 1);
    CloseHandle(launched_process);
    launched_process = nullptr;
    launched_pid = -1;
  } else {
    // With no handle held for this id, a start of 0 ends whichever process has it now.
    plat_terminate(pid, 0);
  }
}

// No liveness channel on Windows: the master falls back to process ids.
int plat_watch_listen(int *) { return -1; }
int plat_watch_connect(const char *, int, int) { return -1; }
int plat_watch_state(int) { return -2; }
void plat_watch_close(int) {}

// No channels here, so nothing to gather them in.
int plat_watchset_open() { return -1; }
void plat_watchset_watch(int, int, int, bool) {}
int plat_watchset_news(int, int *, int) { return 0; }
void plat_watchset_close(int) {}
void plat_watch_forget_in_children(int) {}
// No liveness channel, so no doorbell: an idle worker sleeps in steps.
int plat_bell_wait(int, int64_t timeout_us, int *) {
  // Nothing can cut this wait short, so it lasts the full timeout and reports no ring.
  plat_sleep_us(timeout_us);
  return 0;
}
int plat_bell_heard() { return 0; }
int plat_bell_closed() { return 0; }
int plat_bell_ring(int, int) { return -1; }
void plat_hostname(char *buf, size_t size) {
  DWORD n = (DWORD)size;
  if (size == 0) return;
  // n carries the buffer's capacity in; a name that does not fit makes the call fail and leaves an
  // empty string.
  if (!GetComputerNameA(buf, &n)) buf[0] = '\0';
  buf[size - 1] = '\0';
}

// MS-MPI's launcher ends its job when the relay fails.
void plat_end_launcher_parent() {}

// ---- journal files --------------------------------------------------------
// Through the C runtime's descriptors; the lock is the share mode: no other
// opener may write while this one has it open.

int plat_file_open_locked(const char *path, int *in_use, char *err, size_t errsize) {
  *in_use = 0;
  int fd = -1;
  errno_t e = _sopen_s(&fd, path, _O_RDWR | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _SH_DENYWR, _S_IREAD | _S_IWRITE);
  if (e != 0 || fd < 0) {
    *in_use = e == EACCES && GetLastError() == ERROR_SHARING_VIOLATION;
    std::snprintf(err, errsize, "%s", *in_use ? "in use by another process" : std::strerror(e));
    return -1;
  }
  return fd;
}

int64_t plat_file_read_at(int fd, void *buf, int64_t n, int64_t offset) {
  if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  int64_t done = 0;
  while (done < n) {
    unsigned step = (unsigned)((n - done) > (1 << 30) ? (1 << 30) : (n - done));
    int r = _read(fd, (char *)buf + done, step);
    if (r < 0) return -1;
    if (r == 0) break;
    done += r;
  }
  _lseeki64(fd, 0, SEEK_END);
  return done;
}

int plat_file_append(int fd, const void *buf, int64_t n, char *err, size_t errsize) {
  int64_t done = 0;
  while (done < n) {
    unsigned step = (unsigned)((n - done) > (1 << 30) ? (1 << 30) : (n - done));
    int w = _write(fd, (const char *)buf + done, step);
    if (w <= 0) {
      std::snprintf(err, errsize, "%s", w < 0 ? std::strerror(errno) : "nothing written");
      return -1;
    }
    done += w;
  }
  return 0;
}

int64_t plat_file_size(int fd) { return _filelengthi64(fd); }

int plat_file_truncate(int fd, int64_t size) {
  if (_chsize_s(fd, size) != 0) return -1;
  return _lseeki64(fd, 0, SEEK_END) < 0 ? -1 : 0;
}

int plat_file_sync(int fd) { return _commit(fd); }

void plat_file_close(int fd) {
  if (fd >= 0) _close(fd);
}

// ---- stop signals -------------------------------------------------------------

static volatile sig_atomic_t stop_signal = 0;
static void (*stop_saved_term)(int) = SIG_DFL;
static void (*stop_saved_break)(int) = SIG_DFL;
static bool stop_caught = false;

static void on_stop_signal(int sig) {
  stop_signal = sig;
  signal(sig, on_stop_signal);  // the runtime resets a handler once it ran
}

void plat_stop_signals_catch() {
  if (stop_caught) return;
  stop_signal = 0;
  stop_saved_term = signal(SIGTERM, on_stop_signal);
  stop_saved_break = signal(SIGBREAK, on_stop_signal);
  stop_caught = true;
}

void plat_stop_signals_release() {
  if (!stop_caught) return;
  signal(SIGTERM, stop_saved_term);
  signal(SIGBREAK, stop_saved_break);
  stop_caught = false;
}

int plat_stop_signal_seen() { return stop_signal; }

// No warning signal reaches a Windows process.
void plat_ignore_stop_warning() {}

void plat_keep_module_loaded(const void *addr) {
  HMODULE h = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN, (LPCSTR)addr, &h);
}

#endif
