// The shared frame: what the master library and the worker program agree on
// before any R object moves between them.  Compiled into both.
#pragma once

#include <mpi.h>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Parse.h>
#include <R_ext/Visibility.h>
#include <R_ext/Rdynload.h>

#include <cstddef>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <initializer_list>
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
  CMD_NODE = 9,
  // Beyond the original set too: the large vectors of the job that follows,
  // for one worker per host other than the session's, which keeps them in
  // shared memory for its host (shared values).  Sent only to clusters
  // whose workers all announced VELK_FEATURE_SHARED_MEMORY.
  CMD_SHARE = 10,
  // Beyond the original set too: the members still alive (this one
  // included) start replacements or more workers together and take the
  // ranks the session hands out (see VELK_JOIN in the worker program).
  // Sent only to workers that announced VELK_FEATURE_MEMBERS.
  CMD_RENEW = 11
};

// Codes 9 to 11 are honoured only from this system's own master, which
// announced itself (at the spawn, or in a launcher's world by the call below)
// and marks each such header with AUX_OWN_MASTER in aux.  A master that
// knows only the original codes puts 0 there in every broadcast header and
// never announces itself: to its workers these codes stay unknown, ignored
// without reading a payload.
constexpr int AUX_OWN_MASTER = 0x564c4b21;
inline bool command_is_extension(int cmd) { return cmd == CMD_NODE || cmd == CMD_SHARE || cmd == CMD_RENEW; }
// The announcement of a spawn: the spawn script's fifth argument, which the
// script hands the worker in this variable.  In a launcher's world, where
// nothing comes with the start, it is the first command: a
// CMD_CALL_NORESULT (of a function that does nothing) with AUX_OWN_MASTER
// in aux, in blocking collectives; a worker that knows only the original
// codes runs it and goes on.
constexpr const char *OWN_MASTER_VARIABLE = "VELK_OWN_MASTER";

// The tag of a command header sent point to point, to each member still
// alive, once a member of the cluster is gone: a broadcast would wait for
// it.  The lowest upper bound MPI guarantees for tags, far above any piece
// tag an idle worker could still be sent.
constexpr int TAG_COMMAND = 32767;
// The tag of the point-to-point steps with which a renewal makes its
// communicators (members_comm, and the join of the new workers).
constexpr int RENEW_GROUP_TAG = 7;

// The flag of a CMD_FINALIZE header: the session disconnects from the
// workers, which then disconnect too before they finalize.  Without it they
// only finalize (the session ends its MPI as well).
constexpr int FINALIZE_DISCONNECT = 1;

// aux of a worker's CMD_NODE message that is not the job's answer but an
// event the running job sent ahead of it (a condition to be signalled on the
// master at once); the answer follows, with aux 0.
constexpr int NODE_AUX_EVENT = 2;

// Always moved as one message of 5 MPI_INT.
struct MessageHeader {
  int cmd;
  int aux;
  int chunks;
  int rest;
  int flag;
};
// The MPI count of a header (datatype MPI_INT).
constexpr int HEADER_INTS = 5;
static_assert(sizeof(MessageHeader) == HEADER_INTS * sizeof(int), "MessageHeader must be five packed ints");

// `aux` of a point-to-point header: work follows, or the end-of-work marker
// that sends a worker back to its command loop.
constexpr int AUX_WORK = 0;
constexpr int AUX_END = 1;

// The mode of a remote call (the third argument of Velk_mpi_worker_call, and
// what the worker's handler is told).
enum CallMode { CALL_NO_RESULT = 0, CALL_RESULTS = 1, CALL_EXPORT = 2 };

// ==== errors (errors.cpp) ======================================================

// ---- MPI return-code check -------------------------------------------------
// Raises an R error carrying the MPI library's own text.
void _M(int rc);
// The operation the master is running, named in _M's errors (null: none, or
// a worker).
extern const char *(*velk_mpi_context)();

// ---- formatting ------------------------------------------------------------
// The one size-limited formatter of the package: writes at most size - 1
// characters and always terminates.
void velk_format(char *buf, size_t size, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// ---- guarded steps ---------------------------------------------------------
// Runs body, catching an R error (not printed): false with its message.
// R code runs after the body returns: an object the body makes is lost
// unless kept across (velk_try_value does that).
bool velk_try(void (*body)(void *), void *data, char *msg, size_t size);
// Lets go of what the guard keeps (the library is unloaded).
void velk_try_release();
template <typename F>
bool velk_try(F &&body, char *msg, size_t size) {
  using Body = std::remove_reference_t<F>;
  return velk_try([](void *d) { (*(Body *)d)(); }, (void *)&body, msg, size);
}

// ==== waiting (wait.cpp) ======================================================

// Every wait of the system goes through velk_wait.  MPI libraries busy-poll
// inside their blocking calls, which costs an idle worker a whole core; here
// each wait tests its requests, spins for a short while and then sleeps with a
// growing back-off.
enum WaitKind {
  WAIT_IDLE,  // the peer may take long (a header, a result being computed): back off
  WAIT_DATA   // bytes are already flowing: keep polling so the transfer progresses
};

// How often a wait of the master looks at the workers' liveness, the user's
// interrupts and its bound.
constexpr int64_t CHECK_INTERVAL_NS = 100000000;  // 0.1 s

// The text of the master's check when it ended a wait since the last clear,
// or null.
const char *velk_wait_gave_up();
void velk_wait_gave_up_clear();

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
constexpr int64_t BLOCK_HEARD_US = 1000000;    // 1 s

// Blocks for a while (the installer picks how long); returns non-zero when
// a message is on its way (the doorbell rang for a header not received yet):
// the wait then polls again before it blocks anew.  Only the worker installs
// one.
typedef int (*WaitBlock)();
extern WaitBlock velk_wait_block;
// Called (by the worker, the one that installs it) each time a header from
// the master has arrived, so that the doorbell can tell the rings of
// headers it has from those of headers still to come.
typedef void (*HeaderSeen)();
extern HeaderSeen velk_header_seen;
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
// The same loop for any test: polls ready(data) until it returns true.  On a
// failed check, reqs[0..n) are withdrawn before the error leaves.
void velk_poll(bool (*ready)(void *), void *data, WaitKind kind, int n, MPI_Request *reqs);

// Scratch arrays of MPI requests; memory managed by R, so an R error midway
// cannot leak them.
MPI_Request *request_array(int n);

// ==== transport (transport.cpp) ================================================

// ---- payload geometry ------------------------------------------------------
void header_set_length(MessageHeader *h, int64_t length);
int64_t header_length(const MessageHeader *h);
// Number of point-to-point messages a payload needs: full pieces plus the tail.
int payload_pieces(int64_t length);
// The length a header announces; raises for a header no sender could make.
int64_t payload_length(const MessageHeader *h);

// ---- chunked transfer ------------------------------------------------------
// A master that knows only the original protocol enters every collective
// blocking, and MPI never matches a blocking collective with a nonblocking
// one: a worker serving such a master sets this, and its broadcast pieces
// (post_piece) and reply gathers are then blocking too (the request comes
// back complete).  This system's own processes use nonblocking ones.
extern bool collectives_blocking;
// Broadcast form: the header, then one broadcast per piece (root 0).
void bcast_header(MPI_Comm comm, MessageHeader *h, WaitKind kind);
// Point-to-point form: posts the pieces of a payload (tags 1, 2, ...) and
// returns how many requests it stored at reqs.
int post_payload_sends(MPI_Comm comm, int dest, const unsigned char *data, int64_t length,
                       MPI_Request *reqs);
// Takes the pieces of a payload from one source off the wire without keeping
// them (each is received into no memory; MPI's truncation is expected).
void drain_payload(MPI_Comm comm, int source, int64_t length);
// A header from one source, on tag 0 (or `tag`: TAG_COMMAND).
void recv_header(MPI_Comm comm, int source, MessageHeader *h, int tag = 0);
// The same for a header a probe of this process has just found: MPI hands
// it over at once (nothing else here receives from that source meanwhile),
// so it is taken without a wait and never left posted.
void recv_probed_header(MPI_Comm comm, int source, MessageHeader *h);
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

// ---- headers -------------------------------------------------------------------
// The one place a header is filled: every header the system sends is made
// by these (a header announcing no payload has length 0).
void header_fill(MessageHeader *h, int cmd, int aux, int64_t length, int flag);
// The same in R-managed memory (gone when the .Call returns), which cannot
// leak when an error ends the call midway.  The forms that post a header
// (bcast_header, recv_header, op_send_end_headers) keep it in a vector the
// wait notes, since MPI may still use it after a wait was given up.
MessageHeader *header_new(int cmd, int aux, int64_t length, int flag);

// ---- R code called from C++ ------------------------------------------------------
// An R error, an interrupt or a restart leaves R code by longjmp, which skips
// C++ frames without running what they hold; and a C++ exception must never
// travel through R's C frames.  velk_unwind_protect runs body (which returns
// an R object, not protected, and throws nothing itself) under
// R_UnwindProtect.  When R jumps out of body, R's cleanup jumps back into
// this very frame first and throws RUnwind from here, as cpp11 does: the jump
// then crosses only C++ frames.  Whoever catches it cleans up and resumes R's
// jump with R_ContinueUnwind(token), outside its catch block.
// token: R_MakeUnwindCont(), kept protected by the caller, one per jump that
// may be held (the jump's target waits in it).
struct RUnwind {
  SEXP token;
};

template <typename F>
SEXP velk_unwind_protect(SEXP token, F &&body) {
  std::jmp_buf back;
  if (setjmp(back)) throw RUnwind{token};
  using Body = std::remove_reference_t<F>;
  return R_UnwindProtect([](void *data) -> SEXP { return (*(Body *)data)(); }, (void *)&body,
                         [](void *jmp, Rboolean jump) {
                           if (jump) std::longjmp(*(std::jmp_buf *)jmp, 1);
                         },
                         (void *)&back, token);
}

// Runs body as velk_unwind_protect does; when R jumps out of it, cleanup()
// runs and the jump goes on.  cleanup runs outside the catch block, so it may
// use R's API (an error there takes the jump's place).  Returns body's value
// (not protected).
template <typename F, typename C>
SEXP velk_protect_cleanup(F &&body, C &&cleanup) {
  SEXP token = PROTECT(R_MakeUnwindCont());
  SEXP out = R_NilValue;
  bool jumped = false;
  try {
    out = velk_unwind_protect(token, body);
  } catch (RUnwind &) {
    jumped = true;
  }
  if (jumped) {
    cleanup();
    R_ContinueUnwind(token);
  }
  UNPROTECT(1);
  return out;
}

// The guarded value: make() (returning an R object) run as velk_try runs a
// step.  The object, not protected, or nullptr with R's error text in msg.
// The guard's exit pops what make() protected: the object is kept across it
// (R_PreserveObject) and handed over just before it is returned.
template <typename F>
SEXP velk_try_value(F &&make, char *msg, size_t size) {
  SEXP value = R_NilValue;
  if (!velk_try(
          [&] {
            value = make();
            R_PreserveObject(value);
          },
          msg, size))
    return nullptr;
  R_ReleaseObject(value);  // allocates nothing: value is safe until the caller allocates
  return value;
}

// ---- what an abandoned exchange leaves in flight ------------------------------------
// A wait the master's check gives up withdraws its requests, but MPI may go
// on using their buffers (a send or a broadcast under way, a receive already
// matched).  wait_for notes the buffer (an R object holding the memory) of
// the wait in progress; when R jumps out of an exchange, that buffer is kept
// for good.
void wait_for(SEXP buffer, int n, MPI_Request *reqs, WaitKind kind);
void transport_forget();
void transport_abandon();
// The same for a stream's pieces in flight: withdraws its point-to-point
// requests and keeps the stream when any was pending.
void stream_abandon(SEXP st);
// Runs the exchange of one operation (its messages, from the first posted to
// the last completed).  When R jumps out of it, abandon() withdraws what the
// operation itself keeps in flight and the buffer of the wait that gave up is
// kept, before the jump goes on.
template <typename F, typename C>
SEXP velk_exchange(F &&body, C &&abandon) {
  transport_forget();
  return velk_protect_cleanup(body, [&] {
    abandon();
    transport_abandon();
  });
}

// ---- streamed transfer ------------------------------------------------------------
// An R object crosses as its serialization, made straight into the pieces as
// they go out and read straight from the pieces as they arrive: at most two
// pieces of it exist at a time on either side, never the whole.  The wire is
// that of the chunked transfer: the length announced first (the counting pass
// gives it), then the pieces in order.  peer < 0: broadcast from root 0.
// Sends the serialization of x, which must be `length` bytes long.
void send_object(MPI_Comm comm, int peer, SEXP x, int64_t length);
// A header (cmd, AUX_WORK, flag) on tag 0, then x: the point-to-point message
// form.  length: that of x's serialization when the caller counted it already.
void send_object_message(MPI_Comm comm, int dest, int cmd, int flag, SEXP x, int64_t length = -1,
                         int aux = AUX_WORK);
// Receives an object of a serialization of `length` bytes (not protected).
SEXP recv_object(MPI_Comm comm, int peer, int64_t length);
// Several receptions at once (the gathered results of a remote call): each
// begins by posting its first pieces, then each is finished in turn.  The
// state lives in an R list that the caller keeps protected.
SEXP recv_object_begin(MPI_Comm comm, int peer, int64_t length);
SEXP recv_object_finish(SEXP state);
// As recv_object (point to point), but when R cannot make the object
// (memory) its pieces are still taken off the wire, so the exchange stays in
// step: then nullptr, with the error text in msg.  holder (or R_NilValue): a
// list the caller keeps protected whose first element is the vector a
// one-piece payload is received into, reused from one call to the next while
// large enough, so that a stream of small answers allocates none.
constexpr int64_t RECV_KEEP_MAX = (int64_t)1 << 20;  // larger ones are not kept
SEXP recv_object_or_drain(MPI_Comm comm, int peer, int64_t length, char *msg, size_t size,
                          SEXP holder = R_NilValue);

// ---- serialization under the transport (serialize.cpp) ----------------------------
// The length of x's serialization.
int64_t serialized_length(SEXP x);
// Writes x's serialization into out, which holds exactly `length` bytes (the
// counting pass gave it); an object that came out shorter is padded with
// zeros (a reader stops where the object ends).
void serialize_exact(SEXP x, unsigned char *out, int64_t length);
// R's serializer over stream callbacks whose data pointer is `data`.
void serialize_to_stream(SEXP x, void *data, void (*outchar)(R_outpstream_t, int),
                         void (*outbytes)(R_outpstream_t, void *, int));
SEXP unserialize_from_stream(void *data, int (*inchar)(R_inpstream_t), void (*inbytes)(R_inpstream_t, void *, int));

// Serializers registered per class (serial_hooks.cpp): the option
// Velk.serializers, and R's persistence hooks that apply it.  The out hook
// is null without a registry; serial_new_payload() starts a payload (its
// counting pass), whose fill passes reuse what the counting pass made.
typedef SEXP (*SerialOutHook)(SEXP, SEXP);
typedef SEXP (*SerialInHook)(SEXP, SEXP);
SEXP serial_registry();
SerialOutHook serial_out_hook(SEXP *data);
SerialInHook serial_in_hook();
void serial_new_payload();
// The object serialized in bytes[0, length) (not protected).  release: the
// bytes are a piece buffer of the transport's, given back as they are read.
SEXP unserialize_memory(unsigned char *bytes, int64_t length, bool release);
// A landing: the heap block one large payload is received into.  Reading
// it with unserialize_landing makes the first large vector of a plain
// object in place, without a copy; the block then belongs to that vector
// (adopted), and is otherwise the caller's to close once read.
constexpr int64_t LANDING_MIN = RECV_KEEP_MAX + 1;     // payloads from this size land
constexpr int64_t LANDING_ADOPT_MIN = (int64_t)1 << 20;  // vectors from this size are kept in place
struct Landing {
  unsigned char *base;   // the block
  unsigned char *bytes;  // where the payload goes in it
  bool adopted;
};
// False when there is no memory for it.
bool landing_open(Landing *land, int64_t length);
// Frees the block unless a vector adopted it.
void landing_close(Landing *land);
SEXP unserialize_landing(Landing *land, int64_t length);
// Raises the error of an object that wrote more than its counting pass
// counted (it changed in between).
[[noreturn]] void serialization_overrun();
// A receiving side reads an object out of its piece buffers into vectors
// that R allocates as it reads.  The bytes read are given back to the system
// as it goes, every RELEASE_STEP bytes (see plat_release_pages), so that the
// new vectors are built in those very pages instead of in memory the process
// never had: a 1 GiB object costs one cold gigabyte (its piece) instead of two.
constexpr int64_t RELEASE_STEP = (int64_t)32 << 20;

// ---- plain objects (VelkSerialize) ---------------------------------------------
// Attribute-free atomic vectors (logical, integer, double, complex, raw),
// attribute-free lists of plain objects and NULL are serialized and read by
// hand, byte for byte as R does it, without R's per-call set-up.
// The length of x's serialization, or -1 when x is not plain.
int64_t plain_serialized_length(SEXP x);
// A plain object's serialization as blocks of memory, in order: the data of
// its vectors of PLAIN_BLOCK_MIN bytes or more where they lie, the bytes
// between them in `small`.  holder (not protected) keeps small and the
// object alive for as long as the blocks are in use.  False (and nothing
// made) when x is not plain or its serialization is not `length` bytes.
constexpr int64_t PLAIN_BLOCK_MIN = (int64_t)64 << 10;
struct PlainBlocks {
  int n;
  const unsigned char **at;
  int *len;
  unsigned char *small;
  int64_t small_length;
  SEXP holder;
};
bool plain_blocks(SEXP x, int64_t length, PlainBlocks *pb);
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
// Everything is built with hidden visibility: the library exports only what
// R and its callers must find, the .Call routines (attribute_visible) and
// the data of master.h.
extern "C" {
attribute_visible SEXP Velk_serialize(SEXP x);
attribute_visible SEXP Velk_serialize_onlysize(SEXP x);
attribute_visible SEXP Velk_serialize_norealloc(SEXP x);
attribute_visible SEXP Velk_unserialize(SEXP x);
// ---- list utilities (lists.cpp) ----------------------------------------------
attribute_visible SEXP Velk_enquote(SEXP x);
attribute_visible SEXP Velk_splitList(SEXP x, SEXP n);
}
int defaultSerializeVersion();

// ---- process table and options ---------------------------------------------
void Velk_set_options(int rank, int procs, MPI_Comm comm);
// The pieces of Velk_set_options, for a master that gathers elsewhere (the
// spawn's watched thread).  Each process sends one row of this many bytes.
constexpr int PROCESS_ROW_BYTES = 256;
// This process's row in comm; makes no R call, so any thread may run it.
void process_row_make(char *row, int rank, int procs, MPI_Comm comm);
// Rank 0: keeps the gathered rows (procs of them, back to back) as the
// table that last_process_table gives.
void process_rows_keep(const char *rows, int procs);
// Rank 0: prints the header line and the gathered rows.
void process_rows_print(const char *rows, int procs);
// Publishes the four R options of this process's place in comm.
void process_options_publish(int rank, int procs, MPI_Comm comm);
SEXP make_comm_handle(MPI_Comm comm);  // not protected
// An external pointer made by make_comm_handle (possibly restored from a
// serialization, then without a block).
bool is_comm_handle(SEXP x);
void op_comm_free(SEXP ptr);
// Runs the finalizers of all handles still alive (the library is unloaded).
void comm_handles_release();

// ==== members alive (members.cpp) =============================================

// The communicator of the processes at ranks live[0..nlive) of old (live[0]
// the session), made by them alone, in that order; me: the caller's index
// in live.  Returns an MPI return code.
int members_comm(MPI_Comm old, const int *live, int nlive, int me, int tag, MPI_Comm *out);
// Frees each communicator that is not null, MPI_COMM_SELF or MPI_COMM_WORLD
// (MPI calls only).
void free_comms(std::initializer_list<MPI_Comm *> comms);

// What rank 0 learned from the last process-table gather: one entry per rank.
struct ProcessRow {
  int rank;
  long pid;
  char host[33];
  // Where the process's liveness channel listens (port 0: it has none).
  int watch_port;
  char watch_host[120];
  // The whole processor name, hashed ("" for a peer that sends the row alone).
  char host_key[17];
  // Rank 0's note of when the process started, for a process of this host
  // (plat_pid_start; 0 when unknown): a pid is signalled only while it is that.
  uint64_t started;
  // What the process announced beyond its row (VELK_FEATURE_...); 0 for a
  // peer that sends the row alone.
  unsigned features;
};
// Set by a worker before its gather: the port of its liveness channel.
extern int process_watch_port;
// Set by a worker before its gather: what it can do beyond the base protocol
// (it rides after the row's text, where a plain peer never looks).
extern unsigned process_features;
constexpr unsigned VELK_FEATURE_SHARED_MEMORY = 1u;
// Takes command headers point to point (TAG_COMMAND) and CMD_RENEW: a
// cluster of such workers goes on without a member that died.
constexpr unsigned VELK_FEATURE_MEMBERS = 2u;
// The process is an R session of this package, not a worker program: in a
// launcher's world only rank 0 may be one.
constexpr unsigned VELK_FEATURE_SESSION = 4u;
// Rows of the last gather on rank 0 (null before the first), or those chosen
// by select_process_table; *n gets their number.
const ProcessRow *last_process_table(int *n);
// Master: the rows (owned by the caller, who deselects them with null before
// they go) that last_process_table gives until the next gather.
void select_process_table(const ProcessRow *rows, int n);
// Changes with every gather: tells whether the rows are new.
int process_table_generation();
// This process's processor name as it appears in a row (cut to 32 characters).
const char *own_processor_name();
// This process's host key (a hash of its whole processor name, as rows carry
// it); "" while MPI does not run.
const char *own_host_key();
// Forgets the rows (the library is unloaded).
void process_table_release();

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
// Master: the workers that announced their start: fills at most max pids
// and returns how many there are (more than max: ask again with room).
int lastwords_started_pids(long *pids, int max);
// Master: removes what worker pid left (it is gone, or released).
void lastwords_forget(long pid);

// ==== shared values (shared.cpp) ==============================================
// Large atomic vectors of a payload for every worker of this host travel as
// references to segments (platform.h) that the workers map.
struct PlatSegment;
struct SharePlan {
  double threshold;  // vectors of at least this many bytes are shared
  const char *dir;   // where segments are made (null: memory with no name)
  bool failed;       // a segment could not be made: the rest goes in full
  char why[512];
  double shared_bytes;
  // Optional: a cell whose CDR gets every new stand-in (the book of the
  // operation that sends the payload).
  SEXP made;
  // Optional: the stand-in already made for x (or null), and the record of
  // a new one.
  SEXP (*reuse)(SEXP x);
  void (*keep)(SEXP x, SEXP stand_in);
};
// Both sides register the vector class (dll: null in the worker program).
void shared_register_classes(DllInfo *dll);
// Bytes per element of an atomic vector (logical, integer, double, complex,
// raw); -1 for other types (serialize.cpp).
int64_t atomic_width(int type);
// x with each large atomic vector (at any depth of lists and attributes)
// replaced by a stand-in that serializes as a reference to a new segment
// (not protected).  Lists on the way are copied, x itself is never changed.
SEXP shared_stand_ins(SEXP x, SharePlan *plan);
// A stand-in closes its segment and lets go of the vector it stands for
// (once its operation is over: every worker that reads it has mapped it).
// Each also does so when it is collected.
void shared_let_go(SEXP stand_in);
// From now on the stand-in travels as the whole vector (a host could not
// make its copy).
void shared_send_in_full(SEXP stand_in);
// The reference a stand-in travels as (REALSXP, see shared.cpp).
SEXP shared_reference(SEXP stand_in);
// An ordinary vector of type and length n whose contents are the first
// bytes of the segment, mapped copy-on-write (its memory goes back with the
// vector); null, with the reason in err, when it cannot be made.  Nothing
// in it raises an R error.
SEXP shared_vector_map(const PlatSegment *seg, int type, R_xlen_t n, char *err, size_t errsize);

// Evaluates R source text in the global environment; returns the value of its
// first expression or R_NilValue, *failed set when the evaluation failed.
SEXP eval_source_text(const char *text, int *failed);
