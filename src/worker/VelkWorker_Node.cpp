// Single jobs (worker side): while the master keeps this worker out of the
// broadcast, each tag-0 header brings one job, whose answer goes straight
// back; an end header returns the worker to its command loop.
#include "worker.h"

namespace {
// Set while a job runs: only then is the master reading this worker's
// messages one by one, and an event cannot be taken for a reply of some
// other command.
bool job_running = false;
}  // namespace

SEXP worker_node_event(SEXP value) {
  if (!job_running) return Rf_ScalarLogical(FALSE);
  int64_t length = 0;
  // What cannot be serialized is not sent (worker_sendable gives an error
  // object in its place): the event stays in the job's result alone.
  if (worker_sendable(value, R_NilValue, 0, 0, &length) != value) return Rf_ScalarLogical(FALSE);
  send_object_message(VELK_Comm, 0, CMD_NODE, 0, value, length, NODE_AUX_EVENT);
  return Rf_ScalarLogical(TRUE);
}

void Velk_worker_node(MessageHeader *) {
  MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  for (;;) {
    const void *vmax = vmaxget();
    SEXP job = worker_next_message(h);
    if (!job) break;
    PROTECT(job);
    job_running = true;
    SEXP value = PROTECT(worker_run_job(job, h->flag));
    job_running = false;
    worker_reply(CMD_NODE, h->flag, value, R_NilValue, 0, 0);
    UNPROTECT(2);
    vmaxset(vmax);
  }
}
