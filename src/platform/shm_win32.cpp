// Windows side of the shared segments: a mapping of the paging file, named
// after its creator and a counter.  The name goes with the last handle, so
// nothing outlives the processes that use it.
#ifdef _WIN32

#include "platform.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {
LONG counter = 0;
const int MAX_OPEN = 4096;
HANDLE open_maps[MAX_OPEN];  // by slot: the creator's handles still held

void segment_name(char *out, size_t size, const PlatSegment *seg) {
  std::snprintf(out, size, "Local\\velk.%lld.%lld", (long long)seg->pid, (long long)seg->ino);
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
  seg->ino = (int64_t)InterlockedIncrement(&counter);
  seg->dev = 0;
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
  if (!p) std::snprintf(err, errsize, "cannot map the shared segment %s (error %lu)", name, (unsigned long)e);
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
