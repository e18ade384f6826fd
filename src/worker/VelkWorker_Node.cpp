// Single jobs (worker side): while the master keeps this worker out of the
// broadcast, each tag-0 header brings one job, whose answer goes straight
// back; an end header returns the worker to its command loop.
#include "worker.h"

void Velk_worker_node(MessageHeader *) {
  MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  for (;;) {
    const void *vmax = vmaxget();
    SEXP job = worker_next_message(h);
    if (!job) break;
    PROTECT(job);
    SEXP value = PROTECT(worker_run_job(job, h->flag));
    worker_reply(CMD_NODE, h->flag, value, R_NilValue, 0, 0);
    UNPROTECT(2);
    vmaxset(vmax);
  }
}
