// POSIX side of the shared segments: an anonymous memfd (or an unlinked file
// of a directory the user chose), which a peer of the same host opens through
// /proc/<creator>/fd/<descriptor>.  No name is ever left behind: the segment
// lives as long as the creator's descriptor or a peer's mapping.
#ifndef _WIN32

#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Faults every page of a range in for writing, and fails where a write would
// raise SIGBUS (Linux 5.14; older kernels answer EINVAL).
#ifdef MADV_POPULATE_WRITE
constexpr int VELK_MADV_POPULATE_WRITE = MADV_POPULATE_WRITE;
#else
constexpr int VELK_MADV_POPULATE_WRITE = 23;
#endif

static int make_fd(const char *dir) {
  if (dir && *dir) {
#ifdef O_TMPFILE
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EOPNOTSUPP) return fd;
#endif
    char path[4096];
    std::snprintf(path, sizeof path, "%s/velk-XXXXXX", dir);
    int tmp = ::mkstemp(path);
    if (tmp >= 0) {
      unlink(path);
      fcntl(tmp, F_SETFD, FD_CLOEXEC);
    }
    return tmp;
  }
#if defined(__linux__) && defined(SYS_memfd_create)
  // MFD_CLOEXEC: programs the session starts do not inherit it.
  return (int)syscall(SYS_memfd_create, "velk", 1u /* MFD_CLOEXEC */);
#else
  errno = ENOSYS;
  return -1;
#endif
}

int plat_segment_supported() {
#ifdef __linux__
  return access("/proc/self/fd", R_OK) == 0;
#else
  return 0;
#endif
}

int plat_segment_create(const void *data, size_t n, const char *dir, PlatSegment *seg, char *err,
                        size_t errsize) {
  int fd = make_fd(dir);
  if (fd < 0) {
    int e = errno;
    std::snprintf(err, errsize, "cannot create a segment: %s", std::strerror(e));
    return e ? e : -1;
  }
  if (ftruncate(fd, (off_t)n) != 0) {
    int e = errno;
    std::snprintf(err, errsize, "cannot size a segment: %s", std::strerror(e));
    close(fd);
    return e;
  }
  void *map = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    int e = errno;
    std::snprintf(err, errsize, "cannot map a new segment: %s", std::strerror(e));
    close(fd);
    return e;
  }
  // Huge pages where the kernel gives them to shared memory on advice (they
  // are chosen when a page is first allocated, so before anything touches it).
  plat_prefer_huge_pages(map, n);
  // Every page reserved before the copy: a tmpfs that is too small, or a
  // memory limit, says so here instead of with a SIGBUS in the middle of the
  // copy or in a worker.  Populating through the mapping keeps the advice;
  // a kernel without it reserves through the file.
  int rc = madvise(map, n, VELK_MADV_POPULATE_WRITE) == 0 ? 0 : errno;
  if (rc == EINVAL) rc = posix_fallocate(fd, 0, (off_t)n);
  if (rc != 0) {
    std::snprintf(err, errsize, "cannot reserve %.0f MiB of shared memory: %s", (double)n / 1048576.0,
                  std::strerror(rc == EFAULT ? ENOSPC : rc));
    munmap(map, n);
    close(fd);
    return rc;
  }
  std::memcpy(map, data, n);
  munmap(map, n);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    std::snprintf(err, errsize, "cannot inspect a segment: %s", std::strerror(e));
    close(fd);
    return e;
  }
  seg->pid = (int64_t)getpid();
  seg->slot = fd;
  seg->ino = (int64_t)st.st_ino;
  seg->dev = (int64_t)st.st_dev;
  return 0;
}

void plat_segment_close(const PlatSegment *seg) {
  if (seg->slot >= 0) close((int)seg->slot);
}

void *plat_segment_map(const PlatSegment *seg, size_t n, char *err, size_t errsize) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%lld/fd/%lld", (long long)seg->pid, (long long)seg->slot);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::snprintf(err, errsize, "cannot open the shared segment %s: %s", path, std::strerror(errno));
    return nullptr;
  }
  // The descriptor number may name another file by now (or, on another host
  // that shares no process table with this one, another process's file).
  struct stat st;
  if (fstat(fd, &st) != 0 || (int64_t)st.st_ino != seg->ino || (int64_t)st.st_dev != seg->dev ||
      (uint64_t)st.st_size < (uint64_t)n) {
    std::snprintf(err, errsize, "the shared segment %s is not the one the session made", path);
    close(fd);
    return nullptr;
  }
  void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  int e = errno;
  close(fd);  // the mapping keeps the segment
  if (p == MAP_FAILED) {
    std::snprintf(err, errsize, "cannot map the shared segment: %s", std::strerror(e));
    return nullptr;
  }
  plat_prefer_huge_pages(p, n);
  return p;
}

void plat_segment_unmap(void *p, size_t n) {
  if (p) munmap(p, n);
}

#endif
