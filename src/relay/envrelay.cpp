// envrelay64 PIPENAME
#include "envrelay.h"

#include "platform.h"

#include <cstdio>
#include <cstring>

#ifndef VELK_RELAY_OMPI
#define VELK_RELAY_OMPI 0
#endif

// Windows (MS-MPI) and MPICH's process manager speak PMI_; Open MPI's
// launcher hands its processes OMPI_ and PMIX_ variables.
bool relay_selects(const char *entry) {
#if defined(_WIN32) || !VELK_RELAY_OMPI
  return std::strncmp(entry, "PMI_", 4) == 0;
#else
  return std::strncmp(entry, "OMPI_", 5) == 0 || std::strncmp(entry, "PMIX_", 5) == 0;
#endif
}

namespace {
struct Collect {
  char *block;
  size_t used;
  bool overflow;
};
}  // namespace

static void collect(const char *entry, void *data) {
  Collect *c = (Collect *)data;
  if (c->overflow || !relay_selects(entry)) return;
  size_t len = std::strlen(entry);
  // At least two zero bytes must follow the last entry: the block carries
  // its own end mark.
  if (c->used + len + 3 > RELAY_BUF_SZ) {
    c->overflow = true;
    return;
  }
  std::memcpy(c->block + c->used, entry, len + 1);
  c->used += len + 1;
}

int relay_build_block(char *block, size_t *used) {
  Collect c = {block, 0, false};
  if (plat_each_env_entry(collect, &c) != 0) return -1;
  *used = c.used;
  return c.overflow ? 1 : 0;
}

static int fail(int code, const char *fmt, const char *arg) {
  char text[8704];
  std::snprintf(text, sizeof text, fmt, arg);
  plat_report(RELAY_TITLE, text);
  return code;
}

// POSIX pipe names end in "@host" (the host they were made on, cut to 40
// characters).  Fills other_host and returns true when that is not this host.
static bool pipe_on_other_host(const char *pipename, char *made_on, size_t size) {
#ifdef _WIN32
  (void)pipename;
  (void)made_on;
  (void)size;
  return false;
#else
  const char *slash = std::strrchr(pipename, '/');
  const char *at = std::strrchr(pipename, '@');
  if (!at || (slash && at < slash) || !at[1]) return false;
  char here[41];
  plat_hostname(here, sizeof here);
  std::snprintf(made_on, size, "%s", at + 1);
  return here[0] && std::strcmp(here, at + 1) != 0;
#endif
}

#ifndef VELK_RELAY_NO_MAIN
int main(int argc, char **argv) {
  if (argc != 2) return fail(1, "%s", "can't get pipename");
  char pipename[8192];
  std::snprintf(pipename, sizeof pipename, "%s", argv[1]);
  static char block[RELAY_BUF_SZ];
  std::memset(block, 0, sizeof block);
  size_t used = 0;
  int rc = relay_build_block(block, &used);
  if (rc < 0) return fail(1, "%s", "Can't get environment strings");
  if (rc > 0) return fail(1, "%s", "so long environment strings\ntry change RELAY_BUF_SZ in envrelay");
  char made_on[256];
  if (pipe_on_other_host(pipename, made_on, sizeof made_on)) {
    // Exit status RELAY_OTHER_HOST tells the session why, through the launcher.
    char here[256], text[700];
    plat_hostname(here, sizeof here);
    std::snprintf(text, sizeof text,
                  "this relay runs on host %s, but the R session on host %s; " RELAY_OTHER_HOST_TEXT,
                  here, made_on);
    return fail(RELAY_OTHER_HOST, "%s", text);
  }
  PlatPipe *pipe = plat_pipe_open(pipename);
  if (!pipe) return fail(1, "Invalid handle value : named pipe [%s]", pipename);
  if (!plat_pipe_write(pipe, block, RELAY_BUF_SZ)) {
    plat_pipe_close(pipe);
    return fail(-1, "Faild to write named pipe [%s]", pipename);
  }
  plat_pipe_flush(pipe);
  // Blocks until the master's end-of-session notice; any successful read
  // counts as the master's finalize.
  if (!plat_pipe_read(pipe, block, RELAY_BUF_SZ)) {
    plat_pipe_close(pipe);
    int rc = fail(-1, "Can't detected Velk_finalize() on envrelay[pipe:%s].", pipename);
    // The session ended without finalizing (it was killed): nobody is left
    // to end the workers it spawned into this job, and a launcher told to
    // recover from failures would keep them forever.  Ending the launcher
    // ends the job on every host.
    plat_end_launcher_parent();
    return rc;
  }
  plat_pipe_close(pipe);
  return 0;
}
#endif
