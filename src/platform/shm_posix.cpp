// POSIX side of the shared segments: an anonymous memfd (or an unlinked file
// of a directory the user chose), which a peer of the same host opens through
// /proc/<creator>/fd/<descriptor>.  No name is ever left behind: the segment
// lives as long as the creator's descriptor or a peer's mapping.
//
// Another process of the same user can open /proc/<creator>/fd/<n> too, and
// read-write: a memfd is therefore sealed once it is filled (no write, no
// change of size, no further seal), and a peer maps only a memfd that is.
// A file of the user's directory cannot be sealed; its directory's
// permissions are what guards it.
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
#ifndef F_ADD_SEALS
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034
#define F_SEAL_SEAL 0x0001
#define F_SEAL_SHRINK 0x0002
#define F_SEAL_GROW 0x0004
#define F_SEAL_WRITE 0x0008
#endif
static const int content_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

#ifdef MADV_POPULATE_WRITE
constexpr int VELK_MADV_POPULATE_WRITE = MADV_POPULATE_WRITE;
constexpr int VELK_MADV_POPULATE_READ = MADV_POPULATE_READ;
#else
constexpr int VELK_MADV_POPULATE_WRITE = 23;
constexpr int VELK_MADV_POPULATE_READ = 22;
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
  return (int)syscall(SYS_memfd_create, "velk", 1u /* MFD_CLOEXEC */ | 2u /* MFD_ALLOW_SEALING */);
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
  // Sealed only after the last writable mapping went (the kernel refuses a
  // write seal while one exists).  A file that cannot be sealed (of the
  // user's directory) answers EINVAL; a memfd that cannot is given up.
  if (fcntl(fd, F_ADD_SEALS, content_seals | F_SEAL_SEAL) != 0 && (!dir || !*dir || errno != EINVAL)) {
    int e = errno;
    std::snprintf(err, errsize, "cannot seal a segment: %s", std::strerror(e));
    close(fd);
    return e;
  }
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

// The segment's descriptor, opened read-only once it proved to be the one
// the creator made (and, for a memfd, sealed); -1 with the reason in err.
static int open_segment(const PlatSegment *seg, size_t n, char *err, size_t errsize) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%lld/fd/%lld", (long long)seg->pid, (long long)seg->slot);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::snprintf(err, errsize, "cannot open the shared segment %s: %s", path, std::strerror(errno));
    return -1;
  }
  // The descriptor number may name another file by now (or, on another host
  // that shares no process table with this one, another process's file).
  struct stat st;
  if (fstat(fd, &st) != 0 || (int64_t)st.st_ino != seg->ino || (int64_t)st.st_dev != seg->dev ||
      (uint64_t)st.st_size < (uint64_t)n) {
    std::snprintf(err, errsize, "the shared segment %s is not the one the session made", path);
    close(fd);
    return -1;
  }
  // A memfd whose contents could still change under the mapping is not
  // taken (files that cannot be sealed at all answer -1).
  int seals = fcntl(fd, F_GET_SEALS);
  if (seals >= 0 && (seals & content_seals) != content_seals) {
    std::snprintf(err, errsize, "the shared segment %s is not sealed", path);
    close(fd);
    return -1;
  }
  return fd;
}

void *plat_segment_map(const PlatSegment *seg, size_t n, char *err, size_t errsize) {
  int fd = open_segment(seg, n, err, errsize);
  if (fd < 0) return nullptr;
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

// Layout of a headed mapping: [head_len private bytes][the segment's pages],
// the segment's start aligned to a huge page; the first bytes of the private
// part hold the whole length.
namespace {
const uintptr_t HUGE_PAGE = (uintptr_t)2 << 20;
size_t page_size() {
  static size_t page = 0;
  if (!page) page = (size_t)sysconf(_SC_PAGESIZE);
  return page;
}
size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }
}  // namespace

void *plat_segment_map_headed(const PlatSegment *seg, size_t n, size_t head, bool *unsupported, char *err,
                              size_t errsize) {
  *unsupported = false;
  size_t page = page_size();
  size_t head_len = round_up(head + 2 * sizeof(size_t), page);
  size_t body_len = round_up(n ? n : 1, page);
  int fd = open_segment(seg, n, err, errsize);
  if (fd < 0) return nullptr;
  // Address space first, with room to align the segment's start.
  size_t span = head_len + body_len + (size_t)HUGE_PAGE;
  char *res = (char *)mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (res == (char *)MAP_FAILED) {
    std::snprintf(err, errsize, "cannot reserve address space for the shared segment: %s", std::strerror(errno));
    close(fd);
    return nullptr;
  }
  char *data = (char *)(((uintptr_t)res + head_len + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1));
  char *base = data - head_len;
  if (base > res) munmap(res, (size_t)(base - res));
  char *end = data + body_len;
  if (end < res + span) munmap(end, (size_t)(res + span - end));
  void *h = mmap(base, head_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  void *d = h == MAP_FAILED ? MAP_FAILED : mmap(data, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0);
  int e = errno;
  // A copy-on-write mapping is charged its whole size up front where
  // overcommit is strict (vm.overcommit_memory=2): refused, the worker
  // reads the segment into private memory instead, as an unshared value.
  if (h != MAP_FAILED && d == MAP_FAILED && e == ENOMEM) {
    d = mmap(data, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    e = errno;
    for (size_t done = 0; d != MAP_FAILED && done < n;) {
      ssize_t got = pread(fd, data + done, n - done, (off_t)done);
      if (got <= 0) {
        e = got < 0 ? errno : EIO;
        d = MAP_FAILED;
        break;
      }
      done += (size_t)got;
    }
  }
  close(fd);  // the mapping keeps the segment
  if (h == MAP_FAILED || d == MAP_FAILED) {
    munmap(base, head_len + body_len);
    std::snprintf(err, errsize, "cannot map the shared segment: %s", std::strerror(e));
    return nullptr;
  }
  ((size_t *)base)[0] = head_len + body_len;
  plat_prefer_huge_pages(data, n);
  // Page tables filled now, in one pass of the kernel, rather than by a
  // fault at each first touch (which made a first pass over a vector take
  // ten times as long as the next ones); reading maps the creator's pages,
  // nothing is copied.  Older kernels answer EINVAL and fault on demand.
  madvise(data, n, VELK_MADV_POPULATE_READ);
  return data;
}

void plat_segment_unmap_headed(void *in_head) {
  if (!in_head) return;
  char *base = (char *)((uintptr_t)in_head & ~(uintptr_t)(page_size() - 1));
  munmap(base, ((size_t *)base)[0]);
}

void plat_segment_unmap(void *p, size_t n) {
  if (p) munmap(p, n);
}

#endif
