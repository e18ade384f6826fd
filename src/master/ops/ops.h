// The operations room: the frame every operation runs in, its guards and
// checks, and the messages the commands share.
#pragma once

#include "velk.h"

// ---- operation frame (ops.cpp) ----------------------------------------------
// Session flags: warns (with the given text when finalized) and returns false
// when the caller must return NULL.
bool guard_session(const char *finalized_text);
// Guards shared by every routine that takes a handle.  Raises for a bad
// handle; returns false (after the warning) when the caller must return NULL.
bool guard_handle(SEXP handle, MPI_Comm *comm);
// Refuses an operation the workers cannot follow (one was abandoned midway,
// a worker is gone) or that would interleave with one that runs on the same
// cluster (started from a handler inside it).  Raises.
void guard_in_step(MPI_Comm comm);
// The same without the busy check: for what sends nothing (a count).
void guard_not_broken(MPI_Comm comm);
// A plain handle on the world of a session without workers belongs to no
// cluster and is still valid.
bool world_has_no_workers();
// The frame of one operation on comm.  op_open checks that comm can take it
// (guard_in_step), reads the wait settings, installs the checks made between
// polls (liveness, interrupts, the runtime, bound_s seconds when positive; an
// interrupt ends it at once with interrupt_ends) and sets MYSCHED.  Frames
// nest: an operation started from R code that runs inside another (a
// handler) runs on top of it, on another cluster.
// Without liveness, the checks leave the workers' liveness alone (a wait in
// which workers may end, as the disconnect of a stop).
// Unless it spares deaths (spares: the operation calls op_idle_deaths
// itself), a worker found dead before anything is sent fails it at once.
void op_open(MPI_Comm comm, const char *opname, double bound_s = 0, bool interrupt_ends = false,
             bool liveness = true, bool spares = false);
// Workers of comm found dead while it was idle: the cluster goes on without
// them (or, when none that can is left, is broken and this raises).  Then,
// unless spare, raises an error that names them (nothing was sent); with
// spare, warns and returns true.  False: nobody died.
bool op_idle_deaths(MPI_Comm comm, const char *opname, bool spare);
// After an operation that lost answers to deaths it did without: the
// cluster goes on with the others (op_after_losses), and this raises the
// operation's error, which names the dead.
[[noreturn]] void op_fail_after_losses(MPI_Comm comm, const char *opname);
// Closes the innermost frame, then raises a user interrupt that arrived
// while the workers were being brought back in step.
void op_close();
// R jumped out of the innermost operation's exchange: its cluster is out of
// step, and the frame comes off.
void op_abandoned();
// From now on a worker of the innermost operation's cluster found gone does
// not end it while spare(data) answers true: the operation works on without
// it (and is told at each check, every worker gone so far).
void op_spare_deaths(bool (*spare)(void *data), void *data);
// The workers an operation does without once they are found gone (an apply
// with re-runs): op_spare_deaths(death_watch_spare, &watch) hands it the
// news of its checks.
struct DeathWatch {
  MPI_Comm comm;
  int procs;
  char *seen;       // per rank: found gone (members gone before it began too)
  bool news;        // found gone since the operation last looked
  int reading;      // the rank an answer is being read from (0: none)
  int64_t reading_gone_ns;  // when a check first found that rank gone (0: not yet)
};
// Re-runs allowed per element of an apply: X's attribute "velk.retry"
// (-1 when it has none: a death ends the apply).
int retry_bound(SEXP X);
// R-managed; returns the number of workers not gone.
int death_watch_open(DeathWatch *d, MPI_Comm comm, int procs);
// The check's callback: notes the workers found gone; false (the operation
// ends) only when the worker an answer is being read from stays gone past a
// grace period with its answer incomplete.
bool death_watch_spare(void *d);
// A tag-0 header from any source, or -1 as soon as a death is news, after
// timeout_ns (negative: never) or, when interruptible, once the user
// interrupted the operation.
int probe_header_watched(MPI_Comm comm, DeathWatch *d, int64_t timeout_ns = -1, bool interruptible = false);
// The sends of one message to one worker, which need not complete once
// *gone (null: they must).
struct SendsTo {
  MPI_Request *reqs;
  int n;
  const char *gone;
};
// velk_poll's test for a SendsTo.
bool sends_done(void *sends);
// Withdraws the sends still pending (to a worker gone).  MPI may still read
// their buffers: true when some were, and the caller keeps them.
bool withdraw_sends(MPI_Request *reqs, int n);
// End headers (cmd) to the workers not found gone; sends to one that dies
// meanwhile need not complete.
void send_end_headers_alive(MPI_Comm comm, int procs, int cmd, const DeathWatch *d);
// After an operation that did without workers found gone: dead gets the
// text that names them ("" when none was), and the cluster goes on with the
// others or, when one of those cannot take commands point to point or none
// is left, becomes unusable (false).
bool op_after_losses(MPI_Comm comm, const char *opname, char *dead, size_t size);
// The frame that came off last had seen a user interrupt.
bool op_last_interrupted();
// True while an operation runs on comm (at any depth).
bool op_running_on(MPI_Comm comm);
// Runs one operation: its frame, and inside the exchange first the answers
// of single jobs still on their way (with leave_node: the workers come back
// to the broadcast), then body.  When R jumps out, abandon() withdraws what
// the operation keeps in flight, the buffer of the wait that gave up is kept
// and the cluster is marked out of step, before the jump goes on.
void node_leave(MPI_Comm comm, bool drain);
template <typename F, typename A>
void op_run(MPI_Comm comm, const char *opname, bool leave_node, F &&body, A &&abandon, bool spares = false) {
  op_open(comm, opname, 0, false, true, spares);
  velk_exchange(
      [&] {
        if (leave_node) node_leave(comm, true);
        body();
        return R_NilValue;
      },
      [&] {
        abandon();
        op_abandoned();
      });
  op_close();
}
// A user interrupt is pending (it is consumed, not raised).
bool user_interrupt_pending();
// Lets go of what the operations keep of the package's R state (unload).
void ops_release();
// A user interrupt arrived during the running operation: stop handing out work.
bool op_interrupted();
// The communicator of the running (or last) operation.
MPI_Comm op_running_comm();
// Command header and the job (the function and its further arguments), by
// broadcast; length is its serialized_length, taken before the operation
// began so that a job that cannot be serialized leaves the workers untouched
// (job null: none).  The one maker of command headers with codes 9 to 11,
// which carry AUX_OWN_MASTER.
void op_broadcast_job(MPI_Comm comm, int cmd, SEXP job, int64_t length, int flag);
// A command header, then the job when there is one (null: none), to every
// member: by broadcast, or point to point to each member alive once one is
// gone.
void op_command(MPI_Comm comm, MessageHeader *h, SEXP job, int64_t length);
// End headers to workers 1..procs-1.
void op_send_end_headers(MPI_Comm comm, int procs, int cmd);
int quote_flag(SEXP q);
// A job with a third element (the evaluation options the package's R
// functions send) is answered in full: the caller deals with remote errors.
bool job_has_options(SEXP job);
// A numeric R option, or dflt when it is unset, not a number, negative (or
// zero unless zero_ok).
double option_number(const char *name, double dflt, bool zero_ok);
// Shared values (share.cpp).  An operation that sends one payload to every
// worker keeps a book (shared_book(), protected by the caller) of the
// segments made for it.  shared_payload gives the payload with its large
// vectors as references to segments of this host, when the cluster's
// workers can map them (else job itself); not protected.
SEXP shared_book();
SEXP shared_payload(MPI_Comm comm, SEXP job, SEXP book);
// Inside the operation's exchange, before its job goes out: the large
// vectors of the payload to one worker of each other host (nothing when
// the payload needs none).  When a host could not keep them, the payload
// travels in full instead, and *length becomes its new serialized length.
void shared_to_hosts(MPI_Comm comm, SEXP book, SEXP job, int64_t *length);
// The operation is over (or abandoned): the segments of its book are
// closed (its workers have mapped them, or will not use them), and the
// originals let go.
void shared_release(SEXP book);
// Entry of both applies: the handle's guards, X must be a list, the workers
// must be in step; *procs gets the communicator's size.  False: return NULL.
bool apply_enter(SEXP handle, SEXP X, SEXP job, MPI_Comm *comm, int *procs);
// Refuses (R error) a job that is not list(function, list of arguments, ...);
// an export's second element may be any value.
void check_job(SEXP job, bool export_form);
// Refuses (R error) every routine of the master inside a worker's R, and in
// a forked copy of a session that started MPI.
void refuse_on_worker();
// Posts a point-to-point header (tag 0) and the pieces of raw to dest; h must
// stay untouched until the requests complete.  Returns the requests used.
int post_message(MPI_Comm comm, int dest, MessageHeader *h, int cmd, int flag, SEXP raw, MPI_Request *reqs);
// The same for the first `length` bytes at data (a reused buffer may be
// longer than the message it carries now).
int post_bytes(MPI_Comm comm, int dest, MessageHeader *h, int cmd, int flag, const unsigned char *data,
               int64_t length, MPI_Request *reqs);

// Single jobs on chosen workers (node.cpp).  node_leave (above) brings the
// workers of comm back to the broadcast; with drain, answers still on their
// way are kept for later collection first (without, as at a stop, they are
// dropped).

// The journal of a checkpointed apply (journal.cpp): the list's attribute
// "velk.journal", or null.
struct Journal;
Journal *journal_of(SEXP X);
// Writes the answer at pos of the apply's list (once per unit).
void journal_record(Journal *j, R_xlen_t pos, SEXP value);
// A stop signal came during a checkpointed apply: hand out nothing more.
bool journal_stop_asked();
// In the waits: writes what is due, and gives up (1, with msg) once a stop
// has waited longer than its grace period.
int journal_check(char *msg, size_t size);
