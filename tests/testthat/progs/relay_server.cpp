// The master's side of the relay pipe, alone, for testing envrelay64:
//   relay_server MODE BLOCKFILE RELAY [ARGS...]
// Creates the pipe, starts "RELAY ARGS... PIPENAME" (the pipe name last, as
// the master does; with ARGS "-" the relay gets no argument at all), reads the
// environment block into BLOCKFILE, then with MODE eot sends the
// end-of-session notice and with MODE close just closes.  Prints the relay's
// exit status.
#include "platform.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  std::string mode = argv[1];
  char name[8192], err[512];
  PlatPipe *p = plat_pipe_create(name, sizeof name, plat_getpid(), err, sizeof err);
  if (!p) { std::fprintf(stderr, "%s\n", err); return 2; }
  std::string cmd = std::string("\"") + argv[3] + "\"";
  bool noarg = false;
  for (int i = 4; i < argc; i++) {
    if (std::strcmp(argv[i], "-") == 0) noarg = true;
    else cmd += std::string(" ") + argv[i];
  }
  if (!noarg) cmd += std::string(" ") + name;
  long child = plat_spawn_detached(cmd.c_str(), err, sizeof err);
  if (child < 0) { std::fprintf(stderr, "%s\n", err); return 2; }
  int got = plat_pipe_accept(p, child, 10000, err, sizeof err);
  if (got == 1) {
    static char block[8192];
    int ok = plat_pipe_read(p, block, sizeof block);
    FILE *f = std::fopen(argv[2], "wb");
    if (ok) std::fwrite(block, 1, sizeof block, f);
    std::fclose(f);
    if (mode == "eot") {
      static char notice[8192];
      std::memcpy(notice, "EOT", 3);
      plat_pipe_write(p, notice, sizeof notice);
    }
  }
  plat_pipe_close(p);
  int status = 0, code;
  if (waitpid((pid_t)child, &status, 0) == (pid_t)child)
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  else
    code = plat_child_exit_status(child);  // already reaped while we watched it
  std::printf("connected %d exit %d\n", got, code);
  return 0;
}
