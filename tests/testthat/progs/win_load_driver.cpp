// Loads a DLL as R loads a package's library on Windows (LoadLibrary, the
// DLL's own imports resolved by the loader), and looks one of its functions
// up:
//   win_load_driver.exe DLL FUNCTION
// prints "loaded" and "FUNCTION found" (exit 0), or "not loaded N" with the
// loader's error code (126: a DLL it imports is missing; 127: a DLL it
// imports lacks a name it needs).
#include <windows.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: win_load_driver DLL FUNCTION\n");
    return 2;
  }
  // The loader's own dialog for a missing import would wait for a click.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE dll = LoadLibraryExA(argv[1], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!dll) {
    std::printf("not loaded %lu\n", (unsigned long)GetLastError());
    return 1;
  }
  std::printf("loaded\n");
  bool found = GetProcAddress(dll, argv[2]) != nullptr;
  std::printf("%s %s\n", argv[2], found ? "found" : "missing");
  return found ? 0 : 1;
}
