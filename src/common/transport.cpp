// Transport: how R objects cross between the master and its workers.  The
// payload geometry and the header builder, the buffers MPI still uses when an
// exchange is abandoned, the chunked forms (pieces, headers, the probe and
// the drain), and the streamed transfer of serializations (sending, and the
// one receive path).  The guarded steps around R code it relies on are
// templates in velk.h.
#include "velk.h"
#include "platform.h"

#include <cstring>

// ==== payload geometry ==========================================================

void header_set_length(MessageHeader *h, int64_t length) {
  h->chunks = (int)(length / CHUNK_SIZE);
  h->rest = (int)(length % CHUNK_SIZE);
}

int64_t header_length(const MessageHeader *h) {
  return (int64_t)h->chunks * CHUNK_SIZE + (int64_t)h->rest;
}

int payload_pieces(int64_t length) {
  return (int)(length / CHUNK_SIZE) + (length % CHUNK_SIZE != 0 ? 1 : 0);
}

int64_t payload_length(const MessageHeader *h) {
  int64_t len = header_length(h);
  if (h->chunks < 0 || h->rest < 0 || h->rest >= CHUNK_SIZE || len < 0)
    Rf_error("Velk: corrupt message header (chunks %d, rest %d)", h->chunks, h->rest);
  return len;
}

// ==== headers ===================================================================

void header_fill(MessageHeader *h, int cmd, int aux, int64_t length, int flag) {
  h->cmd = cmd;
  h->aux = aux;
  header_set_length(h, length);
  h->flag = flag;
}

MessageHeader *header_new(int cmd, int aux, int64_t length, int flag) {
  MessageHeader *h = (MessageHeader *)R_alloc(1, sizeof(MessageHeader));
  header_fill(h, cmd, aux, length, flag);
  return h;
}

// ==== buffers in flight ===========================================================
//
// MPI reads from (or writes into) the buffer of a posted request until the
// request completes.  A wait that gives up (the master's check raised)
// withdraws its requests, but MPI need not honour that for a send or a
// broadcast already under way, nor for a receive already matched.  So the
// buffer of a wait that was given up is kept for good: one per abandoned
// operation, whose workers are unusable by then anyway.

static SEXP buffer_in_wait = nullptr;

void wait_for(SEXP buffer, int n, MPI_Request *reqs, WaitKind kind) {
  buffer_in_wait = buffer;
  velk_wait(n, reqs, kind);
  buffer_in_wait = nullptr;
}

void transport_forget() { buffer_in_wait = nullptr; }

void transport_abandon() {
  if (buffer_in_wait) R_PreserveObject(buffer_in_wait);
  buffer_in_wait = nullptr;
}

// ==== chunked transfer ========================================================

// Every form moves a payload's pieces in this order: full pieces first, the
// tail last; in the point-to-point form piece k (from 0) carries tag k + 1.
int64_t piece_length(int64_t length, int k) {
  int64_t at = (int64_t)k * CHUNK_SIZE;
  return length - at < CHUNK_SIZE ? length - at : CHUNK_SIZE;
}

bool collectives_blocking = false;

void post_piece(MPI_Comm comm, int peer, bool sending, unsigned char *buf, int k, int64_t length,
                MPI_Request *req) {
  int count = (int)piece_length(length, k);
  if (peer < 0 && collectives_blocking) {
    *req = MPI_REQUEST_NULL;
    _M(MPI_Bcast(buf, count, MPI_CHAR, 0, comm));
  } else if (peer < 0)
    _M(MPI_Ibcast(buf, count, MPI_CHAR, 0, comm, req));
  else if (sending)
    _M(MPI_Isend(buf, count, MPI_CHAR, peer, k + 1, comm, req));
  else
    _M(MPI_Irecv(buf, count, MPI_CHAR, peer, k + 1, comm, req));
}

// A header travels from (or into) an R vector, noted for the wait: were the
// wait given up with the header still posted, MPI could use memory that R
// has reused (R_alloc memory goes when the .Call returns).
static SEXP header_buffer(const MessageHeader *h) {
  SEXP buf = Rf_allocVector(RAWSXP, sizeof(MessageHeader));
  std::memcpy(RAW(buf), h, sizeof(MessageHeader));
  return buf;
}

void bcast_header(MPI_Comm comm, MessageHeader *h, WaitKind kind) {
  SEXP buf = PROTECT(header_buffer(h));
  MPI_Request *req = request_array(1);
  if (velk_header_hook) velk_header_hook(comm, -1);
  _M(MPI_Ibcast(RAW(buf), HEADER_INTS, MPI_INT, 0, comm, req));
  wait_for(buf, 1, req, kind);
  if (velk_header_seen) velk_header_seen();
  std::memcpy(h, RAW(buf), sizeof(MessageHeader));
  UNPROTECT(1);
}

int post_payload_sends(MPI_Comm comm, int dest, const unsigned char *data, int64_t length,
                       MPI_Request *reqs) {
  int n = payload_pieces(length);
  for (int k = 0; k < n; k++)
    post_piece(comm, dest, true, (unsigned char *)data + (int64_t)k * CHUNK_SIZE, k, length, &reqs[k]);
  return n;
}

// The truncation MPI reports is the point: the piece is consumed.  Any other
// failure is one.
static bool piece_drained(void *p) {
  MPI_Request *req = (MPI_Request *)p;
  int done = 0, cls = MPI_SUCCESS;
  int rc = MPI_Test(req, &done, MPI_STATUS_IGNORE);
  if (rc != MPI_SUCCESS && (MPI_Error_class(rc, &cls) != MPI_SUCCESS || cls != MPI_ERR_TRUNCATE)) _M(rc);
  return done != 0;
}

void drain_payload(MPI_Comm comm, int source, int64_t length) {
  int k = payload_pieces(length);
  for (int i = 0; i < k; i++) {
    MPI_Request *req = request_array(1);
    _M(MPI_Irecv(nullptr, 0, MPI_CHAR, source, i + 1, comm, req));
    velk_poll(piece_drained, req, WAIT_DATA, 1, req);
  }
}

void recv_header(MPI_Comm comm, int source, MessageHeader *h, int tag) {
  SEXP buf = PROTECT(Rf_allocVector(RAWSXP, sizeof(MessageHeader)));
  MPI_Request *req = request_array(1);
  _M(MPI_Irecv(RAW(buf), HEADER_INTS, MPI_INT, source, tag, comm, req));
  wait_for(buf, 1, req, WAIT_IDLE);
  if (velk_header_seen) velk_header_seen();
  std::memcpy(h, RAW(buf), sizeof(MessageHeader));
  UNPROTECT(1);
}

void recv_probed_header(MPI_Comm comm, int source, MessageHeader *h) {
  _M(MPI_Recv(h, HEADER_INTS, MPI_INT, source, 0, comm, MPI_STATUS_IGNORE));
}

namespace {
struct Probe {
  MPI_Comm comm;
  int source;
  int64_t deadline;
  bool (*stop)();
  MPI_Status status;
  bool found;
};
}  // namespace

static bool probe_done(void *p) {
  Probe *pr = (Probe *)p;
  int flag = 0;
  _M(MPI_Iprobe(pr->source, 0, pr->comm, &flag, &pr->status));
  if (flag) return pr->found = true;
  if (pr->stop && pr->stop()) return true;
  return pr->deadline >= 0 && plat_now_ns() >= pr->deadline;
}

int probe_header_until(MPI_Comm comm, int source, int64_t timeout_ns, bool (*stop)()) {
  Probe pr = {comm, source, timeout_ns < 0 ? -1 : plat_now_ns() + timeout_ns, stop, {}, false};
  velk_poll(probe_done, &pr, WAIT_IDLE, 0, nullptr);
  return pr.found ? pr.status.MPI_SOURCE : -1;
}

int probe_header(MPI_Comm comm) { return probe_header_until(comm, MPI_ANY_SOURCE, -1, nullptr); }

// ==== streamed transfer ===========================================================
//
// The state of one streamed transfer lives in an R list, so that an error
// midway (a dead peer noticed while waiting) cannot leak it: [[1]] a raw
// vector holding a Stream, [[2]] and [[3]] the two piece buffers.  Piece k
// always lives in buffer k mod 2, so one piece can travel while the next is
// filled or read.  The stream's data pointer is that list.

namespace {
struct Stream {
  MPI_Comm comm;
  int peer;          // < 0: broadcast from root 0
  int sending;
  int64_t length;    // bytes of the whole serialization
  int npieces;
  int cur;           // the piece being filled or read
  int posted;        // receiving: pieces posted so far
  int ready;         // receiving: piece cur has arrived
  int64_t pos;       // bytes of piece cur filled or read
  int64_t released;  // receiving: bytes of piece cur given back (see RELEASE_STEP)
  MPI_Request req[2];  // the request of the piece in each buffer
  uintptr_t advised_lo, advised_hi;  // receiving: destination memory given the huge-page hint
};
}  // namespace

static Stream *stream_of(SEXP st) { return (Stream *)RAW(VECTOR_ELT(st, 0)); }

static SEXP piece_of(SEXP st, int k) { return VECTOR_ELT(st, 1 + k % 2); }

static SEXP new_stream(MPI_Comm comm, int peer, bool sending, int64_t length) {
  if (length < 0) Rf_error("Velk: corrupt message header (length %lld)", (long long)length);
  SEXP st = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(st, 0, Rf_allocVector(RAWSXP, sizeof(Stream)));
  Stream *s = stream_of(st);
  s->comm = comm;
  s->peer = peer;
  s->sending = sending;
  s->length = length;
  s->npieces = payload_pieces(length);
  s->cur = s->posted = s->ready = 0;
  s->pos = 0;
  s->released = 0;
  s->req[0] = s->req[1] = MPI_REQUEST_NULL;
  s->advised_lo = s->advised_hi = 0;
  UNPROTECT(1);
  return st;
}

// The buffer of piece k, large enough for it.  A buffer is replaced only
// when its previous piece is done with (its request completed).
static unsigned char *piece_buffer(SEXP st, int k) {
  Stream *s = stream_of(st);
  int64_t need = piece_length(s->length, k);
  SEXP buf = piece_of(st, k);
  if (buf == R_NilValue || XLENGTH(buf) < need) {
    SET_VECTOR_ELT(st, 1 + k % 2, R_NilValue);  // the old one may go before the new one comes
    buf = Rf_allocVector(RAWSXP, (R_xlen_t)need);
    SET_VECTOR_ELT(st, 1 + k % 2, buf);
    plat_prefer_huge_pages(RAW(buf), (size_t)need);
  }
  return RAW(buf);
}

static void wait_piece(SEXP st, int k) {
  MPI_Request *r = &stream_of(st)->req[k % 2];
  if (*r != MPI_REQUEST_NULL) wait_for(piece_of(st, k), 1, r, WAIT_DATA);
}

// An error left pieces in flight: their point-to-point requests are
// withdrawn, and the stream (with its buffers) stays allocated for good.
void stream_abandon(SEXP st) {
  Stream *s = stream_of(st);
  bool pending = false;
  for (int b = 0; b < 2; b++) {
    if (s->req[b] == MPI_REQUEST_NULL) continue;
    pending = true;
    // A broadcast cannot be withdrawn (MPI forbids cancelling a collective).
    if (s->peer >= 0) {
      MPI_Cancel(&s->req[b]);
      MPI_Request_free(&s->req[b]);
    }
  }
  if (pending) R_PreserveObject(st);
}

// ---- sending ------------------------------------------------------------------

static void ship_piece(SEXP st) {
  Stream *s = stream_of(st);
  int k = s->cur;
  post_piece(s->comm, s->peer, true, RAW(piece_of(st, k)), k, s->length, &s->req[k % 2]);
  s->cur++;
  s->pos = 0;
  if (s->cur < s->npieces) {
    wait_piece(st, s->cur);
    piece_buffer(st, s->cur);
  }
}

static void OutBytesStream(R_outpstream_t stream, void *buf, int length) {
  SEXP st = (SEXP)stream->data;
  Stream *s = stream_of(st);
  const unsigned char *p = (const unsigned char *)buf;
  int64_t n = length;
  while (n > 0) {
    if (s->cur >= s->npieces) serialization_overrun();
    int64_t room = piece_length(s->length, s->cur) - s->pos;
    int64_t c = n < room ? n : room;
    std::memcpy(RAW(piece_of(st, s->cur)) + s->pos, p, (size_t)c);
    s->pos += c;
    p += c;
    n -= c;
    if (s->pos == piece_length(s->length, s->cur)) ship_piece(st);
  }
}

static void OutCharStream(R_outpstream_t stream, int c) {
  unsigned char b = (unsigned char)c;
  OutBytesStream(stream, &b, 1);
}

// A large plain payload to one peer goes out from where its vectors lie, as
// one message of a type made of its blocks: the bytes on the wire are the
// serialization's, without a copy of it in fresh memory.  (A broadcast of
// such a type is packed by hand by Open MPI's UCX layer, several times slower
// than a contiguous one; broadcasts keep the piece.)
static bool send_plain_blocks(MPI_Comm comm, int peer, SEXP x, int64_t length) {
  if (peer < 0 || length < LANDING_MIN) return false;
  PlainBlocks pb;
  if (!plain_blocks(x, length, &pb)) return false;
  PROTECT(pb.holder);
  MPI_Aint *disp = (MPI_Aint *)R_alloc((size_t)pb.n, sizeof(MPI_Aint));
  for (int i = 0; i < pb.n; i++) _M(MPI_Get_address(pb.at[i], &disp[i]));
  MPI_Datatype type;
  _M(MPI_Type_create_hindexed(pb.n, pb.len, disp, MPI_CHAR, &type));
  _M(MPI_Type_commit(&type));
  MPI_Request *req = request_array(1);
  int rc = MPI_Isend(MPI_BOTTOM, 1, type, peer, 1, comm, req);
  // A type may go once its operations are posted: MPI keeps what they use.
  MPI_Type_free(&type);
  _M(rc);
  wait_for(pb.holder, 1, req, WAIT_DATA);
  UNPROTECT(1);
  return true;
}

// A payload of one piece (nearly every message of an apply) needs no stream
// state: the fill pass writes the piece, which then goes out whole.
static void send_one_piece(MPI_Comm comm, int peer, SEXP x, int64_t length) {
  if (send_plain_blocks(comm, peer, x, length)) return;
  SEXP piece = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)length));
  plat_prefer_huge_pages(RAW(piece), (size_t)length);
  serialize_exact(x, RAW(piece), length);
  MPI_Request *req = request_array(1);
  post_piece(comm, peer, true, RAW(piece), 0, length, req);
  wait_for(piece, 1, req, WAIT_DATA);
  UNPROTECT(1);
}

void send_object(MPI_Comm comm, int peer, SEXP x, int64_t length) {
  if (length > 0 && length <= CHUNK_SIZE) {
    send_one_piece(comm, peer, x, length);
    return;
  }
  SEXP st = PROTECT(new_stream(comm, peer, true, length));
  Stream *s = stream_of(st);
  if (s->npieces == 0) {
    UNPROTECT(1);
    return;
  }
  piece_buffer(st, 0);
  // Pieces go out while R still serializes (ship_piece, from the callback);
  // a jump out of R_Serialize leaves them in flight.
  velk_protect_cleanup(
      [&] {
        serialize_to_stream(x, st, OutCharStream, OutBytesStream);
        return R_NilValue;
      },
      [&] { stream_abandon(st); });
  // An object that came out shorter than counted: the receivers were told the
  // length, so they get it, padded with zeros (their reading stops where the
  // object ends).
  while (s->cur < s->npieces) {
    int64_t len = piece_length(s->length, s->cur);
    std::memset(RAW(piece_of(st, s->cur)) + s->pos, 0, (size_t)(len - s->pos));
    ship_piece(st);
  }
  wait_piece(st, 0);
  wait_piece(st, 1);
  UNPROTECT(1);
}

void send_object_message(MPI_Comm comm, int dest, int cmd, int flag, SEXP x, int64_t length, int aux) {
  int64_t len = length >= 0 ? length : serialized_length(x);
  MessageHeader *h = header_new(cmd, aux, len, flag);
  MPI_Request *req = request_array(1);
  _M(MPI_Isend(h, HEADER_INTS, MPI_INT, dest, 0, comm, req));
  send_object(comm, dest, x, len);
  velk_wait(1, req, WAIT_DATA);
}

// ---- receiving ----------------------------------------------------------------

static void post_next_piece(SEXP st) {
  Stream *s = stream_of(st);
  int k = s->posted++;
  unsigned char *buf = piece_buffer(st, k);
  post_piece(s->comm, s->peer, false, buf, k, s->length, &s->req[k % 2]);
}

// Done with piece cur: its buffer takes the piece after next.
static void advance_piece(SEXP st) {
  Stream *s = stream_of(st);
  s->cur++;
  s->pos = 0;
  s->released = 0;
  s->ready = 0;
  if (s->posted < s->npieces) post_next_piece(st);
}

// Received bytes land in vectors that R allocates while it reads, in memory
// never touched before; a session started without glibc's huge-page tunable
// would fault them in 4 KiB at a time.  R hands us the vector's data pointer
// in blocks, so the first block of a large vector tells where it lies; the
// vector cannot be longer than the bytes still to come, which bounds the
// hint.  (A hint on memory beyond the vector only makes that memory eligible
// for huge pages.)
static void hint_destination(Stream *s, unsigned char *p) {
  uintptr_t at = (uintptr_t)p;
  if (at >= s->advised_lo && at < s->advised_hi) return;
  int64_t left = s->length - ((int64_t)s->cur * CHUNK_SIZE + s->pos);
  if (left < ((int64_t)8 << 20)) return;
  plat_prefer_huge_pages(p, (size_t)left);
  s->advised_lo = at;
  s->advised_hi = at + (uintptr_t)left;
}

static void InBytesStream(R_inpstream_t stream, void *buf, int length) {
  SEXP st = (SEXP)stream->data;
  Stream *s = stream_of(st);
  unsigned char *p = (unsigned char *)buf;
  int64_t n = length;
  if (n >= 4096) hint_destination(s, p);
  while (n > 0) {
    if (s->cur >= s->npieces) Rf_error("read error: buffer overflow");
    if (!s->ready) {
      wait_piece(st, s->cur);
      s->ready = 1;
    }
    int64_t avail = piece_length(s->length, s->cur) - s->pos;
    if (avail == 0) {
      advance_piece(st);
      continue;
    }
    int64_t c = n < avail ? n : avail;
    unsigned char *piece = RAW(piece_of(st, s->cur));
    std::memcpy(p, piece + s->pos, (size_t)c);
    s->pos += c;
    p += c;
    n -= c;
    if (s->pos - s->released >= RELEASE_STEP) {
      plat_release_pages(piece + s->released, (size_t)(s->pos - s->released));
      s->released = s->pos;
    }
  }
}

static int InCharStream(R_inpstream_t stream) {
  unsigned char b;
  InBytesStream(stream, &b, 1);
  return (int)b;
}

SEXP recv_object_begin(MPI_Comm comm, int peer, int64_t length) {
  SEXP st = PROTECT(new_stream(comm, peer, false, length));
  Stream *s = stream_of(st);
  while (s->posted < s->npieces && s->posted < 2) post_next_piece(st);
  UNPROTECT(1);
  return st;
}

// Bytes after the object's end are not read, but their pieces must still be
// taken off the wire to keep the exchange in step.
static void finish_pieces(SEXP st) {
  Stream *s = stream_of(st);
  while (s->cur < s->npieces) {
    if (!s->ready) wait_piece(st, s->cur);
    advance_piece(st);
  }
  SET_VECTOR_ELT(st, 1, R_NilValue);
  SET_VECTOR_ELT(st, 2, R_NilValue);
}

// The reading half of every reception that has state: the object (not
// protected), or, with msg, nullptr when R could not make it (the pieces are
// taken off the wire all the same).
static SEXP read_posted(SEXP st, char *msg, size_t size) {
  Stream *s = stream_of(st);
  SEXP value;
  if (s->npieces <= 1) {
    // The whole serialization is one piece: have it before R reads it, so
    // that nothing is in flight while R runs.
    if (s->npieces == 1) {
      wait_piece(st, 0);
      s->ready = 1;
    }
    auto read = [&] {
      return s->npieces == 1 ? unserialize_memory(RAW(piece_of(st, 0)), s->length, true)
                             : unserialize_from_stream(st, InCharStream, InBytesStream);
    };
    value = msg ? velk_try_value(read, msg, size) : read();
  } else if (msg) {
    // The pieces in flight stay posted into the stream's buffers (kept by the
    // caller), to be completed below.  The waits for them run inside the
    // guard: when the master's check ends one (a worker died, the user
    // abandoned the operation), that is no failure to read an object but the
    // end of the exchange, raised again outside the guard once the stream's
    // requests are withdrawn.
    velk_wait_gave_up_clear();
    value = velk_try_value([&] { return unserialize_from_stream(st, InCharStream, InBytesStream); }, msg, size);
    if (!value && velk_wait_gave_up()) {
      char text[1024];
      velk_format(text, sizeof text, "%s", velk_wait_gave_up());
      stream_abandon(st);
      Rf_error("%s", text);
    }
  } else {
    value = velk_protect_cleanup([&] { return unserialize_from_stream(st, InCharStream, InBytesStream); },
                                 [&] { stream_abandon(st); });
  }
  if (value) PROTECT(value);
  finish_pieces(st);
  if (value) UNPROTECT(1);
  return value;
}

SEXP recv_object_finish(SEXP st) { return read_posted(st, nullptr, 0); }

// The one receive path.  msg null: R's errors pass.  With msg: when R
// cannot make the object or its buffers, the pieces still come off the wire
// (drained) and the result is nullptr.  A one-piece payload (nearly every
// answer of an apply) is received whole into a raw vector, the holder's when
// one is given, and read from there, without stream state.
static SEXP receive(MPI_Comm comm, int peer, int64_t length, SEXP holder, char *msg, size_t size) {
  if (length >= LANDING_MIN && length <= CHUNK_SIZE) {
    Landing land;
    if (!landing_open(&land, length)) {
      if (!msg) Rf_error("cannot allocate a buffer of %.0f bytes", (double)length);
      velk_format(msg, size, "cannot allocate a buffer of %.0f bytes", (double)length);
      drain_payload(comm, peer, length);
      return nullptr;
    }
    MPI_Request *req = request_array(1);
    post_piece(comm, peer, false, land.bytes, 0, length, req);
    // Until the piece has arrived MPI may write into the block: a wait that
    // ends in an error leaves it allocated for good.
    bool arrived = false, unread = false;
    SEXP value = velk_protect_cleanup(
        [&] {
          velk_wait(1, req, WAIT_DATA);
          arrived = true;
          auto read = [&] { return unserialize_landing(&land, length); };
          SEXP v = msg ? velk_try_value(read, msg, size) : read();
          unread = v == nullptr;
          return unread ? R_NilValue : v;
        },
        [&] {
          if (arrived) landing_close(&land);
        });
    PROTECT(value);
    landing_close(&land);
    UNPROTECT(1);
    return unread ? nullptr : value;
  }
  if (length > 0 && length <= CHUNK_SIZE) {
    SEXP piece = holder != R_NilValue ? VECTOR_ELT(holder, 0) : R_NilValue;
    bool fresh = piece == R_NilValue || XLENGTH(piece) < length;
    if (fresh) {
      auto make = [&] { return Rf_allocVector(RAWSXP, (R_xlen_t)length); };
      piece = msg ? velk_try_value(make, msg, size) : make();
      if (!piece) {
        drain_payload(comm, peer, length);
        return nullptr;
      }
      PROTECT(piece);
      plat_prefer_huge_pages(RAW(piece), (size_t)length);
      if (holder != R_NilValue && length <= RECV_KEEP_MAX) SET_VECTOR_ELT(holder, 0, piece);
    } else {
      PROTECT(piece);
    }
    MPI_Request *req = request_array(1);
    post_piece(comm, peer, false, RAW(piece), 0, length, req);
    wait_for(piece, 1, req, WAIT_DATA);
    // A piece that is not kept is given back to the system as it is read.
    bool release = holder == R_NilValue || VECTOR_ELT(holder, 0) != piece;
    auto read = [&] { return unserialize_memory(RAW(piece), length, release); };
    SEXP value = msg ? velk_try_value(read, msg, size) : read();
    UNPROTECT(1);
    return value;
  }
  SEXP st = R_NilValue;
  auto begin = [&] { return recv_object_begin(comm, peer, length); };
  st = msg ? velk_try_value(begin, msg, size) : begin();
  if (!st) {
    // No room for the pieces: nothing was posted, so all of them are still
    // to come.
    drain_payload(comm, peer, length);
    return nullptr;
  }
  PROTECT(st);
  SEXP value = read_posted(st, msg, size);
  UNPROTECT(1);
  return value;
}

SEXP recv_object(MPI_Comm comm, int peer, int64_t length) { return receive(comm, peer, length, R_NilValue, nullptr, 0); }

SEXP recv_object_or_drain(MPI_Comm comm, int peer, int64_t length, char *msg, size_t size, SEXP holder) {
  return receive(comm, peer, length, holder, msg, size);
}
