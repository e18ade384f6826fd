// POSIX side of the platform layer.  The relay pipe is a Unix-domain socket in
// a private directory; the launcher runs through /bin/sh -c in its own session.
#ifndef _WIN32

#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

extern char **environ;

int64_t plat_now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void plat_sleep_us(int64_t us) {
  if (us <= 0) return;
#ifdef __linux__
  // The default timer slack (50 us) would turn every short back-off sleep
  // into a long one.
  static bool slack_set = false;
  if (!slack_set) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    slack_set = true;
  }
#endif
  struct timespec ts;
  ts.tv_sec = (time_t)(us / 1000000);
  ts.tv_nsec = (long)(us % 1000000) * 1000L;
  nanosleep(&ts, nullptr);
}

void plat_yield() { sched_yield(); }

long plat_getpid() { return (long)getpid(); }

int plat_pid_alive(long pid) {
  if (pid <= 0) return 0;
  if (kill((pid_t)pid, 0) == 0) return 1;
  return errno == EPERM ? 1 : 0;
}

uint64_t plat_pid_start(long pid) {
#ifdef __linux__
  if (pid <= 0) return 0;
  char path[64], buf[1024];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // The command name in parentheses may hold blanks and parentheses itself:
  // the fields are counted from the last ')', which is followed by field 3.
  const char *p = std::strrchr(buf, ')');
  if (!p) return 0;
  p++;
  for (int field = 3; field < 22; field++) {
    while (*p == ' ') p++;
    while (*p && *p != ' ') p++;
    if (!*p) return 0;
  }
  return std::strtoull(p, nullptr, 10);
#else
  (void)pid;
  return 0;
#endif
}

int plat_pid_is(long pid, uint64_t start) {
  if (!plat_pid_alive(pid)) return 0;
  return start == 0 || plat_pid_start(pid) == start ? 1 : 0;
}

// The start time is compared through a pidfd where the kernel has them: once
// open it names that one process, so the signal cannot reach a successor
// that took the id between the comparison and the signal.
static void signal_same(long pid, uint64_t start, int sig) {
  if (pid <= 0) return;
#if defined(__linux__) && defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  if (start != 0) {
    int pfd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
    if (pfd >= 0) {
      if (plat_pid_start(pid) == start) syscall(SYS_pidfd_send_signal, pfd, sig, nullptr, 0);
      close(pfd);
      return;
    }
    if (errno == ESRCH) return;
  }
#endif
  if (start != 0 && plat_pid_start(pid) != start) return;
  kill((pid_t)pid, sig);
}

void plat_terminate(long pid, uint64_t start) { signal_same(pid, start, SIGTERM); }

void plat_kill(long pid, uint64_t start) { signal_same(pid, start, SIGKILL); }

int plat_make_private_dir(const char *path) {
  if (mkdir(path, 0700) == 0 || errno == EEXIST) return 0;
  return -1;
}

int plat_each_dir_entry(const char *dir, void (*fn)(const char *, void *), void *ctx) {
  DIR *d = opendir(dir);
  if (!d) return -1;
  for (struct dirent *e = readdir(d); e; e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    fn(e->d_name, ctx);
  }
  closedir(d);
  return 0;
}

int plat_is_executable(const char *path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

int plat_stdin_detach() {
  int saved = dup(0);
  if (saved < 0) return -1;
  int null = open("/dev/null", O_RDONLY);
  if (null < 0 || dup2(null, 0) < 0) {
    if (null >= 0) close(null);
    close(saved);
    return -1;
  }
  close(null);
  fcntl(saved, F_SETFD, FD_CLOEXEC);  // nothing started meanwhile may keep it
  return saved;
}

void plat_stdin_restore(int saved) {
  if (saved < 0) return;
  dup2(saved, 0);
  close(saved);
}

void plat_prefer_huge_pages(void *p, size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const uintptr_t huge = (uintptr_t)2 << 20;
  if (n < 2 * huge) return;
  uintptr_t start = ((uintptr_t)p + huge - 1) & ~(huge - 1);
  uintptr_t end = ((uintptr_t)p + n) & ~(huge - 1);
  if (end > start) madvise((void *)start, end - start, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

void plat_release_pages(void *p, size_t n) {
  const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  uintptr_t start = ((uintptr_t)p + page - 1) & ~(page - 1);
  uintptr_t end = ((uintptr_t)p + n) & ~(page - 1);
  if (end > start) madvise((void *)start, end - start, MADV_DONTNEED);
}

int plat_raise_fd_limit(long *soft, long *hard) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  rlim_t want = rl.rlim_max;
#ifdef __linux__
  // An unlimited hard limit is still bounded by the kernel's per-process
  // ceiling, and setrlimit refuses anything above it.
  if (want == RLIM_INFINITY) {
    FILE *f = std::fopen("/proc/sys/fs/nr_open", "r");
    unsigned long nr = 0;
    if (f) {
      if (std::fscanf(f, "%lu", &nr) != 1) nr = 0;
      std::fclose(f);
    }
    if (nr > 0) want = (rlim_t)nr;
  }
#endif
  if (want != RLIM_INFINITY && want > rl.rlim_cur) {
    struct rlimit raised = rl;
    raised.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  *soft = rl.rlim_cur == RLIM_INFINITY ? -1 : (long)rl.rlim_cur;
  *hard = rl.rlim_max == RLIM_INFINITY ? -1 : (long)rl.rlim_max;
  return 0;
}

long plat_open_fds() {
  DIR *d = opendir("/proc/self/fd");
  if (!d) d = opendir("/dev/fd");
  if (!d) return -1;
  long n = 0;
  for (struct dirent *e = readdir(d); e; e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n > 0 ? n - 1 : 0;  // less the directory's own descriptor
}

void plat_setenv_default(const char *name, const char *value) { setenv(name, value, 0); }

int plat_putenv_entry(const char *entry) {
  const char *eq = std::strchr(entry, '=');
  if (!eq || eq == entry) return -1;
  std::string_view name(entry, (size_t)(eq - entry));
  char buf[1024];
  if (name.size() >= sizeof buf) return -1;
  std::memcpy(buf, name.data(), name.size());
  buf[name.size()] = '\0';
  return setenv(buf, eq + 1, 1);  // setenv keeps its own copy
}

int plat_each_env_entry(void (*fn)(const char *, void *), void *ctx) {
  if (!environ) return -1;
  for (char **e = environ; *e; ++e) fn(*e, ctx);
  return 0;
}

// ---- relay pipe ------------------------------------------------------------

struct PlatPipe {
  int fd;          // listening socket until a client connects, then the connection
  bool listening;
  char dir[4096];  // private directory of the socket, removed at close (server only)
  char path[4200];
};

static void set_err(char *err, size_t errsize, const char *what) {
  if (err && errsize) std::snprintf(err, errsize, "%s: %s", what, std::strerror(errno));
}

static void remove_socket_files(PlatPipe *p) {
  if (p->path[0]) unlink(p->path);
  if (p->dir[0]) rmdir(p->dir);
  p->path[0] = p->dir[0] = '\0';
}

PlatPipe *plat_pipe_create(char *name, size_t namesize, long pid, char *err, size_t errsize) {
  PlatPipe *p = (PlatPipe *)std::calloc(1, sizeof(PlatPipe));
  if (!p) {
    set_err(err, errsize, "calloc");
    return nullptr;
  }
  const char *tmp = getenv("TMPDIR");
  if (!tmp || !*tmp) tmp = "/tmp";
  std::snprintf(p->dir, sizeof p->dir, "%s/velk-relay-XXXXXX", tmp);
  if (!mkdtemp(p->dir)) {  // mode 0700: only this user can reach the socket
    set_err(err, errsize, "mkdtemp");
    std::free(p);
    return nullptr;
  }
  // The name says which host it was made on: a relay that the launcher
  // placed on another host can tell why it cannot reach it.
  char host[41];
  plat_hostname(host, sizeof host);
  std::snprintf(p->path, sizeof p->path, "%s/Velk_%ld%s%s", p->dir, pid, host[0] ? "@" : "", host);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (std::strlen(p->path) >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    set_err(err, errsize, p->path);
    remove_socket_files(p);
    std::free(p);
    return nullptr;
  }
  std::strcpy(addr.sun_path, p->path);
  p->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->fd < 0 || bind(p->fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(p->fd, 1) != 0) {
    set_err(err, errsize, "socket");
    if (p->fd >= 0) close(p->fd);
    remove_socket_files(p);
    std::free(p);
    return nullptr;
  }
  p->listening = true;
  std::snprintf(name, namesize, "%s", p->path);
  return p;
}

int plat_pipe_accept(PlatPipe *p, long watch, int64_t timeout_ms, char *err, size_t errsize) {
  int64_t deadline = plat_now_ns() + timeout_ms * 1000000LL;
  for (;;) {
    struct pollfd pfd = {p->fd, POLLIN, 0};
    int r = poll(&pfd, 1, 100);
    if (r < 0 && errno != EINTR) {
      set_err(err, errsize, "poll");
      return -1;
    }
    if (r > 0) {
      int c = accept4(p->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        set_err(err, errsize, "accept");
        return -1;
      }
      close(p->fd);
      p->fd = c;
      p->listening = false;
      remove_socket_files(p);  // nobody else may connect now
      return 1;
    }
    if (watch > 0 && !plat_child_running(watch)) return 0;
    if (plat_now_ns() > deadline) return 0;
  }
}

PlatPipe *plat_pipe_open(const char *name) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (std::strlen(name) >= sizeof addr.sun_path) return nullptr;
  std::strcpy(addr.sun_path, name);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    close(fd);
    return nullptr;
  }
  PlatPipe *p = (PlatPipe *)std::calloc(1, sizeof(PlatPipe));
  if (!p) {
    close(fd);
    return nullptr;
  }
  p->fd = fd;
  return p;
}

int plat_pipe_write(PlatPipe *p, const void *buf, size_t n) {
  const char *b = (const char *)buf;
  size_t done = 0;
  while (done < n) {
    ssize_t w = send(p->fd, b + done, n - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    done += (size_t)w;
  }
  return 1;
}

// A stream socket may split a block: read until the whole block arrived or
// the peer closed.  Success means at least one byte came.
int plat_pipe_read(PlatPipe *p, void *buf, size_t n) {
  char *b = (char *)buf;
  size_t done = 0;
  while (done < n) {
    ssize_t r = recv(p->fd, b + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += (size_t)r;
  }
  return done > 0 ? 1 : 0;
}

void plat_pipe_flush(PlatPipe *) {}  // sockets have no user-space buffer to flush

void plat_pipe_close(PlatPipe *p) {
  if (!p) return;
  if (p->fd >= 0) close(p->fd);
  remove_socket_files(p);
  std::free(p);
}

long plat_spawn_detached(const char *cmdline, char *err, size_t errsize) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: a Ctrl-C typed at the R console must not reach the job.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // Launchers forward their standard input to the job: given the session's,
  // they would eat the rest of a script read from it.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const char *argv[] = {"/bin/sh", "-c", cmdline, nullptr};
  int rc = posix_spawn(&pid, "/bin/sh", &files, &attr, (char *const *)argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    set_err(err, errsize, "posix_spawn");
    return -1;
  }
  return (long)pid;
}

static long reaped_pid[8];
static int reaped_status[8];
static int reaped_next = 0;

int plat_child_exit_status(long pid) {
  for (int i = 0; i < 8; i++)
    if (reaped_pid[i] == pid) return reaped_status[i];
  return -1;
}

int plat_child_running(long pid) {
  int status;
  pid_t r = waitpid((pid_t)pid, &status, WNOHANG);
  if (r == 0) return 1;
  if (r == (pid_t)pid) {
    reaped_pid[reaped_next] = pid;
    reaped_status[reaped_next] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    reaped_next = (reaped_next + 1) % 8;
    return 0;
  }
  // Not our child (or already reaped): fall back to existence.
  return plat_pid_alive(pid);
}

void plat_end_detached(long pid) {
  if (pid <= 0) return;
  kill(-(pid_t)pid, SIGTERM);  // its own session and process group: take the group
  // A launcher needs a moment to take its daemons on other hosts down; one
  // that cannot reach them (a lost host) outlives the shell that started it,
  // so the whole group is waited for.
  auto group_alive = [pid] {
    plat_child_running(pid);  // reaps the shell once it ended
    return kill(-(pid_t)pid, 0) == 0;
  };
  for (int i = 0; i < 150 && group_alive(); i++) plat_sleep_us(20000);
  if (group_alive()) {
    kill(-(pid_t)pid, SIGKILL);
    if (plat_child_running(pid)) {
      int status;
      waitpid((pid_t)pid, &status, 0);
    }
  }
}

void plat_end_launcher_parent() {
#ifdef __linux__
  pid_t parent = getppid();
  char path[64], comm[64];
  std::snprintf(path, sizeof path, "/proc/%ld/comm", (long)parent);
  FILE *f = std::fopen(path, "r");
  if (!f) return;
  if (!std::fgets(comm, sizeof comm, f)) comm[0] = '\0';
  std::fclose(f);
  comm[std::strcspn(comm, "\n")] = '\0';
  static const char *const launchers[] = {"mpirun", "mpiexec", "orterun", "orted",
                                          "mpirun.openmpi", "mpiexec.openm"};
  for (const char *name : launchers)
    if (std::strcmp(comm, name) == 0) {
      kill(parent, SIGTERM);
      return;
    }
#endif
}

// ==== the liveness channel ===================================================

int plat_watch_listen(int *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  // The backlog holds the master's connection for the worker's whole life.
  if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, (struct sockaddr *)&a, &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int plat_watch_connect(const char *host, int port, int silent_s) {
  struct addrinfo hints, *res = nullptr;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  if (getaddrinfo(host, service, &hints, &res) != 0 || !res) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0 && silent_s > 0) {
    int on = 1, idle = 1, interval = 1, count = silent_s;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#ifdef TCP_USER_TIMEOUT
    // Bounds the probes by time, whatever the count (and a connect that
    // never completes).
    unsigned int ms = (unsigned int)silent_s * 1000u;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
#endif
  }
  if (fd >= 0) {
    int rc = connect(fd, res->ai_addr, res->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

int plat_watch_state(int fd) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN | POLLOUT;
  p.revents = 0;
  if (poll(&p, 1, 0) < 0) return 0;
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err == ECONNREFUSED || err == ECONNRESET || err == EPIPE) return -1;
  if (err != 0) return -2;
  // The worker never writes: anything readable is the end of the stream.
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
  }
  if (p.revents & POLLOUT) return 1;
  return 0;
}

void plat_watch_close(int fd) {
  if (fd >= 0) close(fd);
}

// ---- the doorbell (worker's end) ----------------------------------------------
// A master normally holds one connection; a second one comes when it opens
// its channels anew, and the old one then ends.  A few are kept in case.
namespace {
constexpr int max_bells = 4;
int bells[max_bells] = {-1, -1, -1, -1};
bool bell_rang[max_bells] = {false, false, false, false};
}  // namespace

static void bell_drop(int i) {
  close(bells[i]);
  bells[i] = -1;
  bell_rang[i] = false;
}

static void bell_accept(int listener) {
  for (;;) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;  // EAGAIN: none left (the listener is non-blocking)
    int slot = -1;
    for (int i = 0; i < max_bells && slot < 0; i++)
      if (bells[i] < 0) slot = i;
    if (slot < 0) {
      bell_drop(0);  // the oldest
      slot = 0;
    }
    bells[slot] = c;
    bell_rang[slot] = false;
  }
}

static bool bell_closed = false;

int plat_bell_wait(int listener, int64_t timeout_us, int *newest) {
  struct pollfd p[1 + max_bells];
  int map[1 + max_bells];
  int n = 0;
  if (listener >= 0) {
    // Accepting must never block: a connection seen by poll may be gone
    // (reset) by the time accept runs.
    static int nonblocking = -1;
    if (nonblocking != listener) {
      fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
      nonblocking = listener;
    }
    p[n] = {listener, POLLIN, 0};
    map[n++] = -1;
  }
  for (int i = 0; i < max_bells; i++)
    if (bells[i] >= 0) {
      p[n] = {bells[i], POLLIN, 0};
      map[n++] = i;
    }
  int ms = timeout_us <= 0 ? 0 : (int)((timeout_us + 999) / 1000);
  if (n == 0) {
    plat_sleep_us(timeout_us);
    return 0;
  }
  int r = poll(p, (nfds_t)n, ms);
  if (r <= 0) return 0;
  int rung = 0;
  bool accepted = false;
  for (int k = 0; k < n; k++) {
    if (!p[k].revents) continue;
    if (map[k] < 0) {
      bell_accept(listener);
      accepted = true;
      continue;
    }
    int i = map[k];
    unsigned char buf[256];
    ssize_t got;
    bool any = false;
    while ((got = recv(bells[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      any = true;
      *newest = buf[got - 1];
    }
    if (any) {
      bell_rang[i] = true;
      rung = 1;
    }
    // The session closed its end: it let this worker go (its cluster was
    // released without it), or it is gone.
    if (got == 0) bell_closed = true;
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) bell_drop(i);
  }
  // What a connection just accepted carries is taken too when only taking.
  if (accepted && timeout_us <= 0) rung |= plat_bell_wait(listener, 0, newest);
  return rung;
}

int plat_bell_closed() { return bell_closed ? 1 : 0; }

int plat_bell_heard() {
  for (int i = 0; i < max_bells; i++)
    if (bells[i] >= 0 && bell_rang[i]) return 1;
  return 0;
}

int plat_bell_ring(int fd, int seq) {
  if (fd < 0) return -1;
  unsigned char c = (unsigned char)seq;
  return send(fd, &c, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1 ? 0 : -1;
}

static int forgotten_listener = -1;
static void close_forgotten_listener() {
  if (forgotten_listener >= 0) close(forgotten_listener);
  forgotten_listener = -1;
  for (int i = 0; i < max_bells; i++)
    if (bells[i] >= 0) {
      close(bells[i]);
      bells[i] = -1;
    }
}

void plat_watch_forget_in_children(int fd) {
  static bool registered = false;
  forgotten_listener = fd;
  if (!registered && pthread_atfork(nullptr, nullptr, close_forgotten_listener) == 0) registered = true;
}

#ifdef __linux__
int plat_watchset_open() { return epoll_create1(EPOLL_CLOEXEC); }

void plat_watchset_watch(int set, int fd, int key, bool connecting) {
  if (set < 0 || fd < 0) return;
  struct epoll_event ev;
  std::memset(&ev, 0, sizeof ev);
  // Level-triggered: news stays until it is looked at.  Writable means only
  // "connected", which an established connection always is.
  ev.events = EPOLLIN | EPOLLRDHUP | (connecting ? EPOLLOUT : 0);
  ev.data.u64 = (uint64_t)(uint32_t)key;
  if (epoll_ctl(set, EPOLL_CTL_MOD, fd, &ev) != 0) epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev);
}

int plat_watchset_news(int set, int *keys, int max) {
  if (set < 0 || max <= 0) return 0;
  struct epoll_event evs[64];
  int n = epoll_wait(set, evs, max < 64 ? max : 64, 0);
  for (int i = 0; i < n; i++) keys[i] = (int)(uint32_t)evs[i].data.u64;
  return n > 0 ? n : 0;
}

void plat_watchset_close(int set) {
  if (set >= 0) close(set);
}
#else
int plat_watchset_open() { return -1; }
void plat_watchset_watch(int, int, int, bool) {}
int plat_watchset_news(int, int *, int) { return 0; }
void plat_watchset_close(int) {}
#endif

void plat_hostname(char *buf, size_t size) {
  if (size == 0) return;
  char name[256];
  if (gethostname(name, sizeof name) != 0) name[0] = '\0';
  name[sizeof name - 1] = '\0';
  std::snprintf(buf, size, "%s", name);
}

// ---- journal files --------------------------------------------------------

int plat_file_open_locked(const char *path, int *in_use, char *err, size_t errsize) {
  *in_use = 0;
  // O_APPEND: every write goes to the end, wherever reads left off.
  int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::snprintf(err, errsize, "%s", std::strerror(errno));
    return -1;
  }
  // flock, not fcntl: a lock of the open file itself, which another
  // descriptor of this process closing the same file does not drop.
  // Linux carries it over NFS as a lock of the server's.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *in_use = errno == EWOULDBLOCK;
    std::snprintf(err, errsize, "%s", std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

int64_t plat_file_read_at(int fd, void *buf, int64_t n, int64_t offset) {
  int64_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, (char *)buf + done, (size_t)(n - done), (off_t)(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += r;
  }
  return done;
}

int plat_file_append(int fd, const void *buf, int64_t n, char *err, size_t errsize) {
  int64_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, (const char *)buf + done, (size_t)(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      std::snprintf(err, errsize, "%s", w < 0 ? std::strerror(errno) : "nothing written");
      return -1;
    }
    done += w;
  }
  return 0;
}

int64_t plat_file_size(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
}

int plat_file_truncate(int fd, int64_t size) {
  if (ftruncate(fd, (off_t)size) != 0) return -1;
  return lseek(fd, 0, SEEK_END) < 0 ? -1 : 0;
}

int plat_file_sync(int fd) { return fdatasync(fd); }

void plat_file_close(int fd) {
  if (fd >= 0) close(fd);
}

// ---- stop signals -------------------------------------------------------------

static volatile sig_atomic_t stop_signal = 0;
static struct sigaction stop_saved_term, stop_saved_usr1;
static bool stop_caught = false;

static void on_stop_signal(int sig) { stop_signal = sig; }

void plat_stop_signals_catch() {
  if (stop_caught) return;
  stop_signal = 0;
  struct sigaction ours;
  std::memset(&ours, 0, sizeof ours);
  ours.sa_handler = on_stop_signal;
  sigemptyset(&ours.sa_mask);
  // SA_RESTART: the system calls under way (MPI's, a write) go on.
  ours.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &ours, &stop_saved_term);
  sigaction(SIGUSR1, &ours, &stop_saved_usr1);
  stop_caught = true;
}

void plat_stop_signals_release() {
  if (!stop_caught) return;
  sigaction(SIGTERM, &stop_saved_term, nullptr);
  sigaction(SIGUSR1, &stop_saved_usr1, nullptr);
  stop_caught = false;
}

int plat_stop_signal_seen() { return stop_signal; }

void plat_ignore_stop_warning() { signal(SIGUSR1, SIG_IGN); }

void plat_keep_module_loaded(const void *addr) {
#ifdef RTLD_NODELETE
  Dl_info info;
  if (dladdr(addr, &info) && info.dli_fname) dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
#else
  (void)addr;
#endif
}

#endif
