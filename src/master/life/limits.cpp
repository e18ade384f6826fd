// Descriptor limits of the session.  A session of many workers holds
// descriptors in proportion to them (bench/limits.md has the count): the
// common soft limit of 1024 is reached at a few hundred workers, and MPI then
// fails deep inside the spawn, or a worker's liveness channel cannot be
// opened.  So the soft limit is raised to the hard one when MPI starts, and a
// spawn that cannot fit is refused before anything is started.
#include "master.h"
#include "platform.h"

namespace {
// Measured (bench/limits.md): the session holds one liveness socket per
// worker; MPI adds up to two per worker where its messaging layer uses
// sockets (TCP, or UCX over a network).  The MPI daemon of this host, which
// a singleton session starts and which inherits its limits, holds three
// per worker it starts (the pipes of its standard streams) and one
// connection of the process manager's.
constexpr long SESSION_FDS_PER_WORKER = 3;
constexpr long DAEMON_FDS_PER_WORKER = 4;
// What the session needs besides (R, packages, the user's own files) and
// what the daemon holds for itself.
constexpr long FDS_RESERVE = 64;

long soft_limit = -1, hard_limit = -1;
bool limits_known = false;
}  // namespace

void raise_open_files_limit() {
  limits_known = plat_raise_fd_limit(&soft_limit, &hard_limit) == 0;
}

// The most workers whose descriptors fit in `limit` with `open` in use.
static long workers_within(long limit, long open, long per_worker) {
  long room = limit - open - FDS_RESERVE;
  return room > 0 ? room / per_worker : 0;
}

void check_open_files_for(int n) {
  if (!limits_known) raise_open_files_limit();
  if (!limits_known || soft_limit < 0 || n <= 0) return;
  long open = plat_open_fds();
  if (open < 0) open = 0;
  long fit = workers_within(soft_limit, open, SESSION_FDS_PER_WORKER);
  // The daemon of this host starts out with about as many descriptors as
  // the session has at start-up; its limit is the session's.
  long daemon_fit = workers_within(soft_limit, FDS_RESERVE, DAEMON_FDS_PER_WORKER);
  if (daemon_fit < fit) fit = daemon_fit;
  if (n <= fit) return;
  Rf_error("Velk: %d workers do not fit in this session's limit on open files: each takes about %ld "
           "descriptors here (%ld in MPI's daemon), the limit is %ld (ulimit -n, raised to the hard "
           "limit) and %ld are open already, which leaves room for %ld workers.\n"
           "Ask for at most %ld workers, or raise the hard limit (ulimit -Hn; /etc/security/limits.conf) "
           "before starting R.  Nothing was started.",
           n, SESSION_FDS_PER_WORKER, DAEMON_FDS_PER_WORKER, soft_limit, open, fit, fit);
}
