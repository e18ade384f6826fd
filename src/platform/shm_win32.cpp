// Windows side of the shared segments: a mapping of the paging file, named
// after its creator and 104 random bits.  The name goes with the last
// handle, so nothing outlives the processes that use it.  A name that
// cannot be guessed, and a creator that refuses a section of that name
// which exists already, keep another process from making the section
// first (and reading, or changing, what the workers map); a worker checks
// that what it mapped is a view of at least the size it expects.
#ifdef _WIN32

#define _CRT_RAND_S  // rand_s: the system's random numbers
#include "platform.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
const int MAX_OPEN = 4096;
HANDLE open_maps[MAX_OPEN];  // by slot: the creator's handles still held

void segment_name(char *out, size_t size, const PlatSegment *seg) {
  std::snprintf(out, size, "Local\\velk.%lld.%llx.%llx", (long long)seg->pid, (unsigned long long)seg->ino,
                (unsigned long long)seg->dev);
}

// 52 random bits: references travel as doubles, which hold them exactly.
bool random52(int64_t *out) {
  unsigned int a = 0, b = 0;
  if (rand_s(&a) != 0 || rand_s(&b) != 0) return false;
  *out = (int64_t)((((uint64_t)a << 32) | b) & ((1ull << 52) - 1));
  return true;
}
}  // namespace

int plat_segment_supported() { return 1; }

int plat_segment_create(const void *data, size_t n, const char *, PlatSegment *seg, char *err, size_t errsize) {
  int slot = -1;
  for (int i = 0; i < MAX_OPEN; i++)
    if (!open_maps[i]) {
      slot = i;
      break;
    }
  if (slot < 0) {
    std::snprintf(err, errsize, "too many shared segments open");
    return -1;
  }
  seg->pid = (int64_t)GetCurrentProcessId();
  seg->slot = slot;
  if (!random52(&seg->ino) || !random52(&seg->dev)) {
    std::snprintf(err, errsize, "cannot draw a name for a shared segment");
    return -1;
  }
  char name[96];
  segment_name(name, sizeof name, seg);
  // SEC_COMMIT charges the whole size against the commit limit now: a full
  // paging file fails here, not at the first touch.
  unsigned long long size = (unsigned long long)n;
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT, (DWORD)(size >> 32),
                                (DWORD)(size & 0xFFFFFFFFu), name);
  if (!h) {
    std::snprintf(err, errsize, "cannot create a shared segment (error %lu)", (unsigned long)GetLastError());
    return -1;
  }
  // Someone made a section of this name first: not ours to fill.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    std::snprintf(err, errsize, "a shared segment named %s exists already", name);
    return -1;
  }
  void *p = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, n);
  if (!p) {
    std::snprintf(err, errsize, "cannot map a shared segment (error %lu)", (unsigned long)GetLastError());
    CloseHandle(h);
    return -1;
  }
  std::memcpy(p, data, n);
  UnmapViewOfFile(p);
  open_maps[slot] = h;
  return 0;
}

void plat_segment_close(const PlatSegment *seg) {
  if (seg->slot < 0 || seg->slot >= MAX_OPEN || !open_maps[seg->slot]) return;
  CloseHandle(open_maps[seg->slot]);
  open_maps[seg->slot] = nullptr;
}

void *plat_segment_map(const PlatSegment *seg, size_t n, char *err, size_t errsize) {
  char name[96];
  segment_name(name, sizeof name, seg);
  HANDLE h = OpenFileMappingA(FILE_MAP_COPY, FALSE, name);
  if (!h) {
    std::snprintf(err, errsize, "cannot open the shared segment %s (error %lu)", name,
                  (unsigned long)GetLastError());
    return nullptr;
  }
  // Copy-on-write: a worker that writes gets private pages.
  void *p = MapViewOfFile(h, FILE_MAP_COPY, 0, 0, n);
  DWORD e = GetLastError();
  CloseHandle(h);  // the view keeps the mapping
  if (!p) {
    std::snprintf(err, errsize, "cannot map the shared segment %s (error %lu)", name, (unsigned long)e);
    return nullptr;
  }
  // A view of a section, of at least the size asked (a smaller section
  // would not map n bytes).
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(p, &info, sizeof info) != sizeof info || info.Type != MEM_MAPPED || info.AllocationBase != p ||
      info.RegionSize < n) {
    UnmapViewOfFile(p);
    std::snprintf(err, errsize, "the shared segment %s is not the one the session made", name);
    return nullptr;
  }
  return p;
}

void plat_segment_unmap(void *p, size_t) {
  if (p) UnmapViewOfFile(p);
}

// A view cannot be placed right after memory of another kind here without
// racing other threads for the address: a worker reads through the view.
void *plat_segment_map_headed(const PlatSegment *, size_t, size_t, bool *unsupported, char *err, size_t errsize) {
  *unsupported = true;
  std::snprintf(err, errsize, "a view cannot follow private memory here");
  return nullptr;
}

void plat_segment_unmap_headed(void *) {}

#endif
