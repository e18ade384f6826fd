// The doorbell, master side: a worker that has waited IDLE_BLOCK_NS for its
// next message blocks in the kernel, on its end of the liveness channel
// (wait.cpp, platform.h).  Before a header goes to a worker that may be
// blocked, one byte on the session's end of that channel wakes it.
//
// Which workers a header sent to one worker may find blocked follows from
// the clock alone: a worker's wait begins after the last header the master
// sent it (every wait of a worker follows a message from the master), so a
// worker sent something less than RING_AFTER_NS ago cannot have blocked yet.
// The elements of an apply therefore ring nobody.  A broadcast does not
// reach a worker when it is sent but when the workers before it in the tree
// pass it on, which can be any time later: it rings every worker, a write
// of one byte, some microseconds each.
//
// A ring's byte is the number of the header it announces: every header a
// worker is sent, broadcast or its own, counts (mod 256), rung or not.  A
// worker counts the headers it receives, and so takes a ring for a header
// it already has for what it is, and one for a header still to come (the
// next broadcast, read together with a ring for the message it was just
// handed) as a reason to stay awake.
#include "master.h"
#include "platform.h"

#include <cstring>

// Each cluster's record keeps its workers' clocks and counts: they come and
// go with it.
static void ring(Cluster *c, int rank) { plat_bell_ring(liveness_fd(c->comm, rank), c->bell_headers[rank]); }

void doorbell_before_header(MPI_Comm comm, int dest) {
  Cluster *c = cluster_of(comm);
  if (!c) return;
  if (dest < 0) {
    // A broadcast reaches most workers through others (a tree), each of
    // which passes it on only while it is awake: however recently a worker
    // was sent something, the broadcast may find it asleep, and asleep it
    // holds up its part of the tree.  Every worker is rung.  When it reached
    // a worker is not known, so it does not count as a header sent to it
    // for the clock.
    for (int r = 1; r < c->procs; r++) {
      c->bell_headers[r]++;
      ring(c, r);
    }
  } else if (dest > 0 && dest < c->procs) {
    int64_t now = plat_now_ns();
    c->bell_headers[dest]++;
    if (now - c->bell_sent_ns[dest] >= RING_AFTER_NS) ring(c, dest);
    c->bell_sent_ns[dest] = now;
  }
}

void doorbell_install() { velk_header_hook = doorbell_before_header; }

void doorbell_release() { velk_header_hook = nullptr; }
