// The platform layer: what differs between Windows and POSIX.  Neither R nor
// MPI is used here, so the relay program links it alone.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- time and processes ----------------------------------------------------
int64_t plat_now_ns();
void plat_sleep_us(int64_t us);
// Lets another runnable process have the core (cheap when none waits).
void plat_yield();
long plat_getpid();
// 1: a process with this id exists on this host; 0: it does not.
int plat_pid_alive(long pid);
// What tells a process of this host apart from a later one given the same
// id: its start time (clock ticks since boot; Windows: its creation time).
// 0 when the process is gone or the system does not say.
uint64_t plat_pid_start(long pid);
// 1: a process with this id exists and, when start is not 0, it is the one
// whose plat_pid_start was start.
int plat_pid_is(long pid, uint64_t start);
// Asks a process of this host to end (SIGTERM / TerminateProcess), but only
// while it is still the one start names (0: whichever has the id).
void plat_terminate(long pid, uint64_t start);
// Ends a process of this host at once (SIGKILL / TerminateProcess), on the
// same condition.
void plat_kill(long pid, uint64_t start);

// Asks for huge pages behind a large buffer that has not been touched yet:
// where first-touch page faults are expensive they dominate large transfers.
void plat_prefer_huge_pages(void *p, size_t n);
// Gives the whole pages inside [p, p + n) back to the system; they read as
// zeros afterwards.  For buffers whose bytes were consumed: memory a process
// frees is reclaimed from it within seconds on some hosts, and memory it
// then takes anew costs a fault in the host per page, while pages given back
// a moment ago are found warm by the next allocation.
void plat_release_pages(void *p, size_t n);

// ---- the liveness channel -------------------------------------------------
// A worker listens on a TCP port; the master's connection waits in the
// backlog until the worker's idle wait accepts it (the doorbell, below), and
// the kernel resets or closes it the moment the worker's process ends, on
// whatever host it runs.  No thread; the only traffic is the master's rings.
// Listening end (all addresses, a free port, closed on exec).  Returns the
// descriptor and *port, or -1.
int plat_watch_listen(int *port);
// Starts a non-blocking connection to host:port.  Returns the descriptor or
// -1 (the name does not resolve, no socket).  Once established, the kernel
// probes the peer's kernel (not its process, which may be busy) every second
// and gives up after silent_s seconds without an answer: a host that is
// switched off or cut off resets nothing, so only probes notice it.
int plat_watch_connect(const char *host, int port, int silent_s);
// State of a connection: 1 established, 0 still connecting, -1 reset or
// closed (the listener is gone), -2 broken otherwise: never established, or
// the peer's host stopped answering the probes.
int plat_watch_state(int fd);
// A child forked by this process (not exec'd: exec closes it anyway) closes
// the listening end and the connections the doorbell accepted from it, so
// that the child cannot keep the channel open after this process ends.
void plat_watch_forget_in_children(int fd);
void plat_watch_close(int fd);
// A set of liveness connections that tells which of them may have changed
// since it was last asked, so that a check costs nothing per quiet
// connection.  -1 where the system has no such facility: the caller then
// looks at every connection.
int plat_watchset_open();
// Watches fd under key; with connecting, also for the connection's
// completion (asked again with connecting false once it is established).
void plat_watchset_watch(int set, int fd, int key, bool connecting);
// The keys of connections with news (at most max); never blocks.
int plat_watchset_news(int set, int *keys, int max);
void plat_watchset_close(int set);

// ---- the doorbell ----------------------------------------------------------
// An idle worker blocks in the kernel on its liveness listener and on the
// connections it accepted from it; the master writes a byte to its end of
// the liveness channel (rings) before a message that may find the worker
// asleep.  The byte is the number of the header it announces (the headers
// the master sent that worker, counted mod 256), so that the worker can tell
// a ring for a header it already has from one for a header still to come.
// The worker only reads: the master's liveness check takes anything
// readable at its end for the end of the stream.
// Worker: waits up to timeout_us for a ring (0: only takes what is there,
// accepting connections waiting in the backlog).  Returns 1 when rung, with
// the newest byte in *newest; 0 after the time-out or when only a
// connection came or went.
int plat_bell_wait(int listener, int64_t timeout_us, int *newest);
// Worker: 1 while a connection that rang at least once is open: the master
// at its other end rings, so long sleeps are safe.
int plat_bell_heard();
// Worker: 1 once the master closed its end of a channel (an orderly end, not
// a reset): the session let this worker go, or ended.
int plat_bell_closed();
// Master: the byte seq to a connected liveness socket, never blocking.  0
// when it went out, -1 otherwise (not connected yet, buffer full, peer gone).
int plat_bell_ring(int fd, int seq);
// This host's name as the system knows it (gethostname), or "".
void plat_hostname(char *buf, size_t size);

// ---- descriptors ------------------------------------------------------------
// Raises this process's soft limit on open descriptors to its hard limit
// (bounded by what the kernel allows one process).  *soft and *hard get the
// limits in force afterwards, -1 where there is none.  0, or -1 when the
// limit could not be read.
int plat_raise_fd_limit(long *soft, long *hard);
// Descriptors this process has open now, or -1 when it cannot tell.
long plat_open_fds();

// ---- environment -----------------------------------------------------------
// Sets NAME=VALUE in the process environment unless NAME is already set.
void plat_setenv_default(const char *name, const char *value);
// Puts one NAME=VALUE entry into the process environment (keeps its own copy).
int plat_putenv_entry(const char *entry);
// Calls fn for every NAME=VALUE entry of the environment block, in block
// order.  Returns 0, or -1 when the environment cannot be obtained.
int plat_each_env_entry(void (*fn)(const char *entry, void *ctx), void *ctx);

// ---- files -------------------------------------------------------------------
// Creates a directory only the user can enter.  0 on success (also when it exists).
int plat_make_private_dir(const char *path);
// Calls fn with the name (not the path) of every entry of a directory except
// "." and "..".  Returns 0, or -1 when the directory cannot be read.
int plat_each_dir_entry(const char *dir, void (*fn)(const char *name, void *ctx), void *ctx);
// 1 when path names a file this process may execute (Windows: one that exists).
int plat_is_executable(const char *path);

// ---- standard input ----------------------------------------------------------
// Points standard input at the null device and returns a descriptor of the
// old one (-1 when nothing was changed).  A process started meanwhile (an MPI
// daemon) inherits the null device instead of the session's input.
int plat_stdin_detach();
void plat_stdin_restore(int saved);

// ---- the relay pipe ----------------------------------------------------------
// One duplex byte stream between the master (server end) and the relay
// (client end).  Windows: a named pipe.  POSIX: a Unix-domain socket inside a
// directory only the user can enter.
struct PlatPipe;

// Server end, created before the relay is started.  name receives the path
// the relay is given.  Null on failure, with the system's text in err.
PlatPipe *plat_pipe_create(char *name, size_t namesize, long pid, char *err, size_t errsize);
// Waits for the one client.  Returns 1 when it connected, 0 when the time-out
// passed or the watched process ended first (watch < 0: none), -1 on failure.
int plat_pipe_accept(PlatPipe *p, long watch, int64_t timeout_ms, char *err, size_t errsize);
// Client end, opened by the relay.
PlatPipe *plat_pipe_open(const char *name);
// One block of exactly n bytes (n <= 8192).  Return 1 on success, 0 on failure.
int plat_pipe_write(PlatPipe *p, const void *buf, size_t n);
int plat_pipe_read(PlatPipe *p, void *buf, size_t n);
void plat_pipe_flush(PlatPipe *p);
void plat_pipe_close(PlatPipe *p);

// Starts a command line detached from this process.  Returns the process id
// (or a handle id on Windows) > 0, or -1 with the system's text in err.
long plat_spawn_detached(const char *cmdline, char *err, size_t errsize);
// 1 while a process started by plat_spawn_detached runs; reaps it once ended.
int plat_child_running(long pid);
// Exit status of a process that plat_child_running saw end (-1 if unknown).
int plat_child_exit_status(long pid);
// Ends a process started by plat_spawn_detached, with what it started.
void plat_end_detached(long pid);

// Asks this process's parent to end when it is an MPI launcher or one of its
// daemons (Open MPI's mpirun, mpiexec, orterun, orted); anything else is left alone.
void plat_end_launcher_parent();

// Reports a failure to the person: a message box on Windows, a line on
// standard error elsewhere.  Defined in report.cpp, which only the relay links.
void plat_report(const char *title, const char *text);

// ---- shared segments (shm_posix.cpp, shm_win32.cpp) -------------------------
// Memory that one process fills once and the other processes of its host map.
// What a peer needs to find a segment and to check that it found that one:
// the creator's process id, its descriptor / the mapping's number, and the
// file's identity (POSIX: inode and device; zero on Windows).
struct PlatSegment {
  int64_t pid, slot, ino, dev;
};
// 1 where segments can be made at all.
int plat_segment_supported();
// Creates a segment of n bytes whose pages are all reserved before anything
// is written (so a full memory returns an error instead of a fault at the
// first touch), fills it with data and keeps it open: *seg names it.
// dir: a directory to hold it (its file is unlinked at once); null: memory
// that has no name anywhere.  0, or an error code with its text in err.
int plat_segment_create(const void *data, size_t n, const char *dir, PlatSegment *seg, char *err,
                        size_t errsize);
// The creator lets its segment go: once every peer that mapped it unmapped
// it too (or ended), the memory is free.
void plat_segment_close(const PlatSegment *seg);
// Maps the first n bytes of a segment of another process of this host,
// private copy-on-write: reading shares the creator's pages, writing makes
// private copies of the pages written.  Pages are not faulted in ahead.
// Null on failure, with the reason in err.
void *plat_segment_map(const PlatSegment *seg, size_t n, char *err, size_t errsize);
void plat_segment_unmap(void *p, size_t n);

// ---- journal files --------------------------------------------------------
// A file opened for reading and writing (made when missing), locked against
// every other process that opens it the same way while this one has it
// open.  Returns the descriptor, or -1: *in_use is then 1 when another
// process holds the lock, and err says what failed.
int plat_file_open_locked(const char *path, int *in_use, char *err, size_t errsize);
// Reads up to n bytes at offset; returns the bytes read (short only at the
// file's end), or -1.
int64_t plat_file_read_at(int fd, void *buf, int64_t n, int64_t offset);
// Writes all n bytes at the file's end; 0, or -1 with err (a full disk).
int plat_file_append(int fd, const void *buf, int64_t n, char *err, size_t errsize);
int64_t plat_file_size(int fd);
int plat_file_truncate(int fd, int64_t size);
// Asks the system to put what was written on the disk.
int plat_file_sync(int fd);
void plat_file_close(int fd);

// ---- signals that ask the session to end in time ---------------------------
// While caught, SIGTERM and SIGUSR1 (Windows: the console's break and close
// events as SIGTERM/SIGBREAK) only note that one came; the handlers the
// process had are put back by plat_stop_signals_release.
void plat_stop_signals_catch();
void plat_stop_signals_release();
// The signal that came since the catch began, or 0.
int plat_stop_signal_seen();
// Ignores SIGUSR1 for good (a worker: the session decides when to stop).
void plat_ignore_stop_warning();
// The same, with `head` bytes (at most a page) of private, writable memory
// right before the mapped bytes: returns the address of the mapped bytes
// (the head ends there).  *unsupported when this system cannot place a
// mapping so (null is returned, plat_segment_map still works).
void *plat_segment_map_headed(const PlatSegment *seg, size_t n, size_t head, bool *unsupported, char *err,
                              size_t errsize);
// Unmaps all of a headed mapping, given any address in its head.
void plat_segment_unmap_headed(void *in_head);
// Keeps the module (shared library) that holds addr loaded for the rest of
// the process, whatever unloads it: objects whose methods live there may
// outlive an unload.
void plat_keep_module_loaded(const void *addr);
