// The shared frame: what the master library and the worker program agree on
// before any R object moves between them.  Compiled into both.
#pragma once

#include <mpi.h>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Parse.h>

#include <cstddef>
#include <csignal>
#include <cstdint>
#include <type_traits>

#ifndef VELK_CHUNK_SIZE
#define VELK_CHUNK_SIZE 1073741824
#endif

// The largest byte count moved by one MPI call.  A test build lowers it so that
// piece boundaries can be crossed with payloads of a few kilobytes.
constexpr int64_t CHUNK_SIZE = VELK_CHUNK_SIZE;

enum VelkCommand {
  CMD_CALL_NORESULT = 1,
  CMD_CALL = 2,
  CMD_EXPORT = 3,
  CMD_LAPPLY_LB = 4,
  CMD_LAPPLY_SEQ = 5,
  CMD_FINALIZE = 8,
  // Beyond the original set: workers serve point-to-point jobs, one worker at
  // a time, until an end header (aux 1) brings them back to the broadcast.
  // Workers that do not know it ignore it, so nothing else changes.
  CMD_NODE = 9
};

// Always moved as one message of 5 MPI_INT.
struct MessageHeader {
  int cmd;
  int aux;
  int chunks;
  int rest;
  int flag;
};
static_assert(sizeof(MessageHeader) == 5 * sizeof(int), "MessageHeader must be five packed ints");

// ---- MPI return-code check -------------------------------------------------
// Raises an R error carrying the MPI library's own text.
void _M(int rc);

// ---- formatting ------------------------------------------------------------
// The one size-limited formatter of the package: writes at most size - 1
// characters and always terminates.
void velk_format(char *buf, size_t size, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// ---- payload geometry ------------------------------------------------------
void header_set_length(MessageHeader *h, int64_t length);
int64_t header_length(const MessageHeader *h);
// Number of point-to-point messages a payload needs: full pieces plus the tail.
int payload_pieces(int64_t length);
// The length a header announces; raises for a header no sender could make.
int64_t payload_length(const MessageHeader *h);

// ---- waiting ---------------------------------------------------------------
// Every wait of the system goes through velk_wait.  MPI libraries busy-poll
// inside their blocking calls, which costs an idle worker a whole core; here
// each wait tests its requests, spins for a short while and then sleeps with a
// growing back-off.
enum WaitKind {
  WAIT_IDLE,  // the peer may take long (a header, a result being computed): back off
  WAIT_DATA   // bytes are already flowing: keep polling so the transfer progresses
};

struct WaitSettings {
  int64_t spin_ns;       // poll without sleeping for this long
  int64_t max_sleep_us;  // upper bound of the back-off sleep
};
extern WaitSettings velk_wait_settings;

// An idle wait that has lasted this long blocks in the kernel where the
// process has a doorbell (velk_wait_block).  The master rings every worker it
// has sent nothing for half this long before its next message: a worker's
// wait begins only after the master's last message to it, so a worker that
// blocks is always rung.  The same constant on both sides keeps them agreed.
constexpr int64_t IDLE_BLOCK_NS = 20000000;        // 20 ms
constexpr int64_t RING_AFTER_NS = IDLE_BLOCK_NS / 2;
// A rung worker's message is on its way but may come through other workers
// (a broadcast travels down a tree whose inner workers must wake first, on
// a crowded host after many milliseconds): it polls for this long before it
// blocks again, since nothing would ring it a second time.
constexpr int64_t RUNG_BLOCK_NS = 2000000000;     // 2 s
// How long a blocked wait sleeps before it looks at MPI again: short while no
// ring was ever heard (a master that does not ring is still served within
// this bound), long once the master has shown that it rings.
constexpr int64_t BLOCK_UNHEARD_US = 100000;   // 0.1 s
constexpr int64_t BLOCK_HEARD_US = 5000000;    // 5 s

// Blocks for a while (the installer picks how long); returns non-zero when
// the doorbell rang (a message follows: the wait polls again before it
// blocks anew).  With take_only, it does not block: it only takes rings
// already there, which a message that came after a pause may have left
// behind (the master rings before it sends, and the worker may not have been
// blocked).  Only the worker installs one.
typedef int (*WaitBlock)(bool take_only);
extern WaitBlock velk_wait_block;
// Called by the master (and only there) right before a command header is
// posted to dest (-1: broadcast to every rank of comm), so that the ring is
// in the worker's socket by the time the header can be seen.
typedef void (*HeaderHook)(MPI_Comm comm, int dest);
extern HeaderHook velk_header_hook;

// Called between polls, about every check_interval_ns counted across waits.  Returns 0 to go on; any
// other value makes velk_wait cancel the requests and raise the error text that
// the check put into its buffer.  Only the master installs one.
typedef int (*WaitCheck)(char *msg, size_t msgsize);
extern WaitCheck velk_wait_check;
// Makes the next wait run the check at once (an operation starts).
void velk_wait_check_soon();

void velk_wait(int n, MPI_Request *reqs, WaitKind kind);

// Scratch arrays of MPI requests; memory managed by R, so an R error midway
// cannot leak them.
MPI_Request *request_array(int n);

// ---- chunked transfer ------------------------------------------------------
// Broadcast form: the header, then one broadcast per piece (root 0).
void bcast_header(MPI_Comm comm, MessageHeader *h, WaitKind kind);
// Point-to-point form: posts the pieces of a payload (tags 1, 2, ...) and
// returns how many requests it stored at reqs.
int post_payload_sends(MPI_Comm comm, int dest, const unsigned char *data, int64_t length,
                       MPI_Request *reqs);
// Takes the pieces of a payload from one source off the wire without keeping
// them (each is received into no memory; MPI's truncation is expected).
void drain_payload(MPI_Comm comm, int source, int64_t length);
// Runs body, catching an R error (not printed): false with its message.
// R code runs after the body returns: an object the body makes must be kept
// (R_PreserveObject) until the caller has protected it.
bool velk_try(void (*body)(void *), void *data, char *msg, size_t size);
template <typename F>
bool velk_try(F &&body, char *msg, size_t size) {
  using Body = std::remove_reference_t<F>;
  return velk_try([](void *d) { (*(Body *)d)(); }, (void *)&body, msg, size);
}
// A tag-0 header from one source.
void recv_header(MPI_Comm comm, int source, MessageHeader *h);
// Waits for a tag-0 header from any source and returns that source.
int probe_header(MPI_Comm comm);
// The same from `source` (or MPI_ANY_SOURCE), giving up after timeout_ns
// (negative: never; 0: one look) or as soon as stop() says so; -1 then.
int probe_header_until(MPI_Comm comm, int source, int64_t timeout_ns, bool (*stop)());

// One piece of a payload: piece k (from 0) of a payload of `length` bytes,
// broadcast from root 0 when peer < 0, else sent to or received from peer
// with tag k + 1.
int64_t piece_length(int64_t length, int k);
void post_piece(MPI_Comm comm, int peer, bool sending, unsigned char *buf, int k, int64_t length,
                MPI_Request *req);

// ---- streamed transfer (VelkSerialize) ---------------------------------------
// An R object crosses as its serialization, made straight into the pieces as
// they go out and read straight from the pieces as they arrive: at most two
// pieces of it exist at a time on either side, never the whole.  The wire is
// that of the chunked transfer: the length announced first (the counting pass
// gives it), then the pieces in order.  peer < 0: broadcast from root 0.
int64_t serialized_length(SEXP x);
// Sends the serialization of x, which must be `length` bytes long.
void send_object(MPI_Comm comm, int peer, SEXP x, int64_t length);
// A header on tag 0, then x: the point-to-point message form.
// length: that of x's serialization when the caller counted it already.
void send_object_message(MPI_Comm comm, int dest, MessageHeader *h, SEXP x, int64_t length = -1);
// Receives an object of a serialization of `length` bytes (not protected).
SEXP recv_object(MPI_Comm comm, int peer, int64_t length);
// Several receptions at once (the gathered results of a remote call): each
// begins by posting its first pieces, then each is finished in turn.  The
// state lives in an R list that the caller keeps protected.
SEXP recv_object_begin(MPI_Comm comm, int peer, int64_t length);
SEXP recv_object_finish(SEXP state);
// As recv_object, but when R cannot make the object (memory) its pieces are
// still taken off the wire, so the exchange stays in step: then nullptr, with
// the error text in msg.
SEXP recv_object_or_drain(MPI_Comm comm, int peer, int64_t length, char *msg, size_t size);
// The same for a payload of one piece, received whole into a raw vector and
// read from there.  holder (or R_NilValue): a list the caller keeps
// protected whose first element is that vector, reused from one call to the
// next while large enough, so that a stream of small answers allocates none.
constexpr int64_t RECV_KEEP_MAX = (int64_t)1 << 20;  // larger ones are not kept
SEXP recv_piece_or_drain(MPI_Comm comm, int peer, int64_t length, SEXP holder, char *msg, size_t size);

// ---- plain objects (VelkSerialize) ---------------------------------------------
// Attribute-free atomic vectors (logical, integer, double, complex, raw),
// attribute-free lists of plain objects and NULL are serialized and read by
// hand, byte for byte as R does it, without R's per-call set-up.
// The length of x's serialization, or -1 when x is not plain.
int64_t plain_serialized_length(SEXP x);
void plain_serialize(SEXP x, unsigned char *out);
// The same for list(position, x), an apply's element or answer message.
int64_t positioned_length(SEXP x);
void positioned_serialize(double position, SEXP x, unsigned char *out);

// ---- remote errors ---------------------------------------------------------
extern const char *const VELK_ERROR_CLASS;  // "Velk-try-error"
SEXP make_remote_error(SEXP call);           // message from R_curErrorBuf (not protected)
// Called by a worker's interrupt handler (async-signal-safe); the next error
// object reports the interrupt.  A failed evaluation that left R's error text
// empty (the worker empties it before evaluating) was interrupted too: an
// interrupt met while R waits in a system call never reaches the handler.
void note_interrupt_signal();
bool failure_was_interrupt();
// An interrupt meant for work that has ended (it came while the worker was
// idle, or as a job was finishing) must not fail the next one.
void forget_interrupt_signal();
// The error summary's text when results (one per element, or one per worker)
// hold remote errors: returns their count (0: text untouched) and the
// 0-based position of the first.
long remote_error_text(SEXP results, int per_element, char *text, size_t size, R_xlen_t *first);
SEXP summarize_remote_errors(SEXP results, int per_element);

// ---- serialization (VelkSerialize) -----------------------------------------
extern "C" {
SEXP Velk_serialize(SEXP x);
SEXP Velk_serialize_onlysize(SEXP x);
SEXP Velk_serialize_norealloc(SEXP x);
SEXP Velk_unserialize(SEXP x);
// ---- list utilities (VelkMS) ----------------------------------------------
SEXP Velk_enquote(SEXP x);
SEXP Velk_splitList(SEXP x, SEXP n);
}
int defaultSerializeVersion();

// ---- process table and options ---------------------------------------------
void Velk_set_options(int rank, int procs, MPI_Comm comm);
SEXP make_comm_handle(MPI_Comm comm);  // not protected
// An external pointer made by make_comm_handle (possibly restored from a
// serialization, then without a block).
bool is_comm_handle(SEXP x);
void op_comm_free(SEXP ptr);

// What rank 0 learned from the last process-table gather: one entry per rank.
struct ProcessRow {
  int rank;
  long pid;
  char host[33];
  // Where the process's liveness channel listens (port 0: it has none).
  int watch_port;
  char watch_host[120];
};
// Set by a worker before its gather: the port of its liveness channel.
extern int process_watch_port;
// Rows of the last gather on rank 0 (null before the first); *n gets their number.
const ProcessRow *last_process_table(int *n);
// Changes with every gather: tells whether the rows are new.
int process_table_generation();
// This process's processor name as it appears in a row (cut to 32 characters).
const char *own_processor_name();

// ---- last words (lastwords.cpp) ---------------------------------------------
// Files by process id in the directory the master names in the environment
// variable LASTWORDS_DIR_VARIABLE; nothing happens when it is not set.
extern const char *const LASTWORDS_DIR_VARIABLE;
// Worker: announces its start (tempdir null or empty before R runs).
void lastwords_started(const char *tempdir);
// Worker: the reason it gives up, one short text.
void lastwords_write(const char *text);
// Master: the reason worker pid gave, true when there is one.
bool lastwords_read(long pid, char *buf, size_t size);
// Master: the R temporary directory worker pid announced.
bool lastwords_tempdir(long pid, char *buf, size_t size);
// Master: the workers that announced their start (at most max).
int lastwords_started_pids(long *pids, int max);

// Evaluates R source text in the global environment; returns the value of its
// first expression or R_NilValue, *failed set when the evaluation failed.
SEXP eval_source_text(const char *text, int *failed);
