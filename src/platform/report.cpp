// How the relay program tells a person that it failed.  Kept out of the rest of
// the platform layer because only the relay may write to the process's own
// standard error: the package library must go through R's console.
#include "platform.h"

#ifdef _WIN32
#include <windows.h>

void plat_report(const char *title, const char *text) { MessageBoxA(nullptr, text, title, MB_OK); }

#else
#include <cstdio>

void plat_report(const char *title, const char *text) {
  std::fprintf(stderr, "%s: %s\n", title, text);
  std::fflush(stderr);
}

#endif
