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

namespace {
// When the master last sent a header to each worker of one communicator.
struct Book {
  MPI_Comm comm;
  int procs;
  int64_t *sent_ns;        // per rank: the last header sent to it alone (R_chk_calloc'd)
  unsigned char *headers;  // per rank: headers sent to it, mod 256 (in sent_ns's block)
};
Book *books = nullptr;  // R_chk_realloc'd; a session has a few communicators
int nbooks = 0;
int last_book = -1;  // the one used last: an apply sends to the same one throughout
}  // namespace

static Book *book_for(MPI_Comm comm) {
  if (last_book >= 0 && books[last_book].comm == comm) return &books[last_book];
  int procs = 0;
  if (MPI_Comm_size(comm, &procs) != MPI_SUCCESS || procs < 1) return nullptr;
  for (int i = 0; i < nbooks; i++)
    if (books[i].comm == comm) {
      if (books[i].procs == procs) {
        last_book = i;
        return &books[i];
      }
      // A communicator handle taken again by a communicator of another size.
      doorbell_forget(comm);
      break;
    }
  books = (Book *)(books ? R_chk_realloc(books, (size_t)(nbooks + 1) * sizeof(Book))
                         : R_chk_calloc(1, sizeof(Book)));
  Book *b = &books[nbooks];
  b->comm = comm;
  b->procs = procs;
  // One block for both: an allocation that fails leaves nothing behind.
  b->sent_ns = (int64_t *)R_chk_calloc((size_t)procs, sizeof(int64_t) + 1);
  b->headers = (unsigned char *)(b->sent_ns + procs);
  last_book = nbooks++;
  return b;
}

static void ring(Book *b, int rank) { plat_bell_ring(liveness_fd(b->comm, rank), b->headers[rank]); }

void doorbell_before_header(MPI_Comm comm, int dest) {
  Book *b = book_for(comm);
  if (!b) return;
  if (dest < 0) {
    // A broadcast reaches most workers through others (a tree), each of
    // which passes it on only while it is awake: however recently a worker
    // was sent something, the broadcast may find it asleep, and asleep it
    // holds up its part of the tree.  Every worker is rung.  When it reached
    // a worker is not known, so it does not count as a header sent to it
    // for the clock.
    for (int r = 1; r < b->procs; r++) {
      b->headers[r]++;
      ring(b, r);
    }
  } else if (dest > 0 && dest < b->procs) {
    int64_t now = plat_now_ns();
    b->headers[dest]++;
    if (now - b->sent_ns[dest] >= RING_AFTER_NS) ring(b, dest);
    b->sent_ns[dest] = now;
  }
}

void doorbell_install() { velk_header_hook = doorbell_before_header; }

void doorbell_forget(MPI_Comm comm) {
  for (int i = 0; i < nbooks; i++) {
    if (books[i].comm != comm) continue;
    R_chk_free(books[i].sent_ns);
    books[i] = books[--nbooks];
    break;
  }
  last_book = -1;
}

void doorbell_release() {
  for (int i = 0; i < nbooks; i++) R_chk_free(books[i].sent_ns);
  if (books) R_chk_free(books);
  books = nullptr;
  nbooks = 0;
  last_book = -1;
  velk_header_hook = nullptr;
}
