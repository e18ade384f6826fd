// Liveness of the workers: one channel per worker (see plat_watch_listen)
// notices a death on any host.  Where a worker has none, or it could not be
// connected, a worker of this host is still watched through its process id.
// Each cluster keeps its own channels, opened at its first check.
#include "master.h"
#include "platform.h"

#include <cmath>
#include <cstring>

enum Fate { ALIVE = 0, DIED, LOST };

struct Watch {
  int fd;
  int state;  // 0: no channel, 1: connecting, 2: established
  int fate;   // of the last check: ALIVE, DIED or LOST
};

// Only a cluster can be out of step: every operation runs on one (a
// session's world without workers has nobody to be out of step with).
bool comm_is_broken(MPI_Comm comm, const char **why) {
  Cluster *c = cluster_of(comm);
  if (c && c->broken && why) *why = c->why;
  return c && c->broken;
}

void mark_comm_broken(MPI_Comm comm, const char *why) {
  Cluster *c = cluster_of(comm);
  if (!c || c->broken) return;
  c->broken = true;
  velk_format(c->why, sizeof c->why, "%s", why);
}

void liveness_close(Cluster *c) {
  for (int r = 0; r < c->nwatches; r++) plat_watch_close(c->watches[r].fd);
  if (c->watches) {
    plat_watchset_close(c->watchset);
    R_chk_free(c->watches);
  }
  if (c->by_pid) R_chk_free(c->by_pid);
  c->watches = nullptr;
  c->by_pid = nullptr;
  c->nwatches = c->nby_pid = c->ngone = 0;
}

// How long a worker's host may leave the channel's probes unanswered before
// its workers count as lost (0: never).  Read when the channels are opened.
static int host_timeout_s() {
  double s = option_number("Velk.host.timeout", 10, true);
  return s > 86400 ? 86400 : (int)std::ceil(s);
}

static bool on_this_host(const ProcessRow *row) {
  return std::strcmp(row->host, own_processor_name()) == 0;
}

static void watch_open(Cluster *c) {
  c->timeout_s = host_timeout_s();
  c->watches = (Watch *)R_chk_calloc((size_t)c->nrows, sizeof(Watch));
  c->by_pid = (int *)R_chk_calloc((size_t)c->nrows, sizeof(int));
  c->nwatches = c->nrows;
  c->nby_pid = c->ngone = 0;
  c->watchset = plat_watchset_open();
  for (int r = 0; r < c->nrows; r++) {
    c->watches[r].fd = -1;
    c->watches[r].state = 0;
    c->watches[r].fate = ALIVE;
  }
}

// Connects to worker r.  Nothing here waits: connections complete in the
// background and are looked at by the checks.
static void watch_rank(Cluster *c, int r) {
  Watch *w = &c->watches[r];
  const ProcessRow *row = &c->rows[r];
  if (row->watch_port > 0) {
    const char *host = on_this_host(row) ? "127.0.0.1" : row->watch_host;
    w->fd = plat_watch_connect(host, row->watch_port, c->timeout_s);
  }
  if (w->fd >= 0) {
    w->state = 1;
    plat_watchset_watch(c->watchset, w->fd, r, true);
  } else if (local_row(row)) {
    c->by_pid[c->nby_pid++] = r;
  }
}

static void watch_cluster(Cluster *c) {
  if (c->watches || c->nrows <= 0) return;
  watch_open(c);
  for (int r = 1; r < c->nrows; r++) watch_rank(c, r);
}

void liveness_carry(Cluster *old, Cluster *fresh, const int *kept_from) {
  if (!old->watches || fresh->nrows <= 0) return;
  watch_open(fresh);
  for (int r = 1; r < fresh->nrows; r++) {
    int from = r < fresh->procs ? kept_from[r] : 0;
    Watch *was = from > 0 && from < old->nwatches ? &old->watches[from] : nullptr;
    if (!was || was->fate != ALIVE || (was->fd < 0 && was->state != 0)) {
      watch_rank(fresh, r);
      continue;
    }
    // The same channel: a worker takes a channel closed by the session
    // for its release.
    fresh->watches[r] = *was;
    was->fd = -1;
    was->state = 0;
    Watch *w = &fresh->watches[r];
    if (w->fd >= 0)
      plat_watchset_watch(fresh->watchset, w->fd, r, w->state == 1);
    else if (local_row(&fresh->rows[r]))
      fresh->by_pid[fresh->nby_pid++] = r;
  }
}

void liveness_release() {
  // Channels only: the clusters themselves are released by their stop.
  for (int i = 0; i < cluster_count(); i++) liveness_close(cluster_at(i));
}

int liveness_fd(MPI_Comm comm, int rank) {
  Cluster *c = cluster_of(comm);
  if (!c) return -1;
  watch_cluster(c);
  if (rank < 1 || rank >= c->nwatches) return -1;
  Watch *w = &c->watches[rank];
  if (w->state == 1 && plat_watch_state(w->fd) == 1) {
    w->state = 2;
    plat_watchset_watch(c->watchset, w->fd, rank, false);
  }
  return w->state == 2 ? w->fd : -1;
}

static Fate rank_fate(Cluster *c, int r) {
  const ProcessRow *row = &c->rows[r];
  Watch *w = r < c->nwatches ? &c->watches[r] : nullptr;
  if (w && w->state != 0) {
    int st = plat_watch_state(w->fd);
    if (st == 1) w->state = 2;
    if (st == -1) return DIED;
    if (st == -2) {
      // Broken after it was established: the probes went unanswered.
      if (w->state == 2 && !on_this_host(row)) return LOST;
      // Never established (unreachable): not evidence of anything.
      plat_watch_close(w->fd);
      w->fd = -1;
      w->state = 0;
      if (local_row(row)) c->by_pid[c->nby_pid++] = r;
    }
  }
  // By its start time too: a pid the system gave to another process since
  // names no worker of ours.
  return local_row(row) && !plat_pid_is(row->pid, row->started) ? DIED : ALIVE;
}

// Looks at rank r again; a worker found gone stays gone, and its channel has
// nothing more to tell.
static void update_fate(Cluster *c, int r) {
  Watch *w = &c->watches[r];
  if (w->fate != ALIVE) return;
  int before = w->state;
  w->fate = rank_fate(c, r);
  if (w->fate != ALIVE) {
    c->ngone++;
    plat_watch_close(w->fd);
    w->fd = -1;
    w->state = 0;
  } else if (before == 1 && w->state == 2) {
    plat_watchset_watch(c->watchset, w->fd, r, false);
  }
}

// Names every worker whose last check found `fate`.
static int workers_with(Cluster *c, Fate fate, char *list, size_t size) {
  list[0] = '\0';
  int count = 0;
  for (int r = 1; r < c->nrows && r < c->nwatches; r++) {
    if (c->watches[r].fate != fate || c->gone[r]) continue;
    size_t used = std::strlen(list);
    velk_format(list + used, size - used, "%s%d (host %s, pid %ld)", count ? ", " : "", r,
                c->rows[r].host, c->rows[r].pid);
    count++;
  }
  return count;
}

bool liveness_rank_gone(MPI_Comm comm, int r) {
  Cluster *c = cluster_of(comm);
  return c && r >= 1 && r < c->nwatches && c->watches[r].fate != ALIVE;
}

int liveness_gone(MPI_Comm comm, const char *opname, char *why, size_t size) {
  why[0] = '\0';
  Cluster *c = cluster_of(comm);
  if (!c) return 0;
  watch_cluster(c);
  if (c->watchset < 0) {
    for (int r = 1; r < c->nwatches; r++) update_fate(c, r);
  } else {
    // Only channels with news, and the few workers watched by pid.
    int keys[64];
    int n = plat_watchset_news(c->watchset, keys, 64);
    for (int i = 0; i < n; i++)
      if (keys[i] > 0 && keys[i] < c->nwatches) update_fate(c, keys[i]);
    for (int i = 0; i < c->nby_pid; i++) update_fate(c, c->by_pid[i]);
  }
  // Members the cluster already goes on without are old news.
  int gone = c->ngone - c->nlost;
  if (gone <= 0) return 0;
  char died[512], lost[512];
  int ndied = workers_with(c, DIED, died, sizeof died);
  int nlost = workers_with(c, LOST, lost, sizeof lost);
  if (ndied > 0)
    velk_format(why, size, "%s %s died during %s", ndied == 1 ? "worker" : "workers", died, opname);
  SEXP log = Rf_GetOption1(Rf_install("Velk.mpi.log"));
  if (ndied > 0 && TYPEOF(log) == STRSXP && XLENGTH(log) == 1 && STRING_ELT(log, 0) != NA_STRING) {
    size_t used = std::strlen(why);
    velk_format(why + used, size - used, " (Open MPI's own messages about it, if any, are in %s)",
                CHAR(STRING_ELT(log, 0)));
  }
  if (nlost > 0) {
    size_t used = std::strlen(why);
    velk_format(why + used, size - used,
                "%s%s %s %s lost during %s: %s host did not answer for %d s (option Velk.host.timeout)",
                ndied > 0 ? "; " : "", nlost == 1 ? "worker" : "workers", lost,
                nlost == 1 ? "was" : "were", opname, nlost == 1 ? "its" : "their", c->timeout_s);
  }
  return gone;
}

bool cluster_accept_losses(MPI_Comm comm) {
  Cluster *c = cluster_of(comm);
  if (!c || c->nrows != c->procs || c->nwatches != c->procs) return false;
  int left = 0;
  for (int r = 1; r < c->procs; r++) {
    if (c->gone[r] || c->watches[r].fate != ALIVE) continue;
    if (!(c->rows[r].features & VELK_FEATURE_MEMBERS)) return false;
    left++;
  }
  if (left == 0) return false;
  for (int r = 1; r < c->procs; r++)
    if (!c->gone[r] && c->watches[r].fate != ALIVE) {
      c->gone[r] = 1;
      c->nlost++;
      c->running[r] = 0;
    }
  c->degraded = true;
  return true;
}
