// The master's side of the relay pipe on Windows, for running envrelay64.exe
// under wine:  win_relay_driver MODE RELAY_EXE [ARGS|-]
// Sets a few variables (some the relay must pick, some it must not), creates
// the named pipe, starts the relay with the pipe name (or with ARGS instead;
// "-" for none), prints every entry of the block it receives, then sends the
// end-of-session notice (MODE eot) or just closes (MODE close) and prints the
// relay's exit code.  MODE long:N adds one PMI_ entry of N characters.
#include "platform.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  _putenv("PMI_RANK_TEST=0");
  _putenv("PMI_SIZE_TEST=two words");
  _putenv("pmi_lower=no");
  _putenv("PMIX=no");
  if (mode.rfind("long:", 0) == 0) {
    int n = std::atoi(mode.c_str() + 5);
    _putenv("PMI_RANK_TEST=");
    _putenv("PMI_SIZE_TEST=");
    std::string e = "PMI_L=" + std::string((size_t)(n - 6), 'v');
    _putenv(e.c_str());
    mode = "eot";
  }
  char name[8192], err[512];
  PlatPipe *p = plat_pipe_create(name, sizeof name, plat_getpid(), err, sizeof err);
  if (!p) { std::printf("create failed: %s\n", err); return 2; }
  std::string cmd = std::string("\"") + argv[2] + "\"";
  if (argc > 3) {
    for (int i = 3; i < argc; i++)
      if (std::strcmp(argv[i], "-") != 0) cmd += std::string(" ") + argv[i];
  } else {
    cmd += std::string(" ") + name;
  }
  long child = plat_spawn_detached(cmd.c_str(), err, sizeof err);
  if (child < 0) { std::printf("spawn failed: %s\n", err); return 2; }
  int got = plat_pipe_accept(p, child, 20000, err, sizeof err);
  std::printf("connected %d\n", got);
  if (got == 1) {
    static char block[8192];
    if (plat_pipe_read(p, block, sizeof block)) {
      for (size_t at = 0; at < sizeof block && block[at];) {
        std::printf("entry %zu %s\n", std::strlen(block + at), std::strlen(block + at) > 60 ? "(long)" : block + at);
        at += std::strlen(block + at) + 1;
      }
    }
    if (mode == "eot") {
      static char notice[8192];
      std::memcpy(notice, "EOT", 3);
      plat_pipe_write(p, notice, sizeof notice);
      plat_pipe_flush(p);
    }
  }
  plat_pipe_close(p);
  for (int i = 0; i < 200 && plat_child_running(child); i++) plat_sleep_us(100000);
  std::printf("exit %d\n", plat_child_exit_status(child));
  return 0;
}
