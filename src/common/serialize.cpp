// VelkSerialize: R objects to raw vectors and back over in-memory streams.
#include "velk.h"
#include "platform.h"

#include <Rversion.h>

#include <cstdlib>
#include <cstring>

namespace {

struct MemBuffer {
  int64_t size;   // writing: capacity; reading: bytes available
  int64_t count;  // writing: bytes written; reading: bytes consumed
  unsigned char *buf;
};

int dflt = -1;

}  // namespace

int defaultSerializeVersion() {
  if (dflt >= 0) return dflt;
  int version = 3;
  const char *v = std::getenv("R_DEFAULT_SERIALIZE_VERSION");
  if (v) {
    int n = std::atoi(v);
    if (n == 2 || n == 3) version = n;
  }
  dflt = version;
  return dflt;
}

static void resize_buffer(MemBuffer *mb, int64_t needed) {
  if ((uint64_t)needed > 4503599627370496ULL)
    Rf_error("serialization is too large to store in a raw vector");
  int64_t newsize;
  if (needed <= 9999999)
    newsize = (needed / 4096 + 1) * 8192;
  else
    newsize = (int64_t)(((double)needed * 1.5 / 8192.0 + 1.0)) * 8192;
  unsigned char *p = (unsigned char *)std::realloc(mb->buf, (size_t)newsize);
  if (!p) {
    std::free(mb->buf);
    mb->buf = nullptr;
    Rf_error("cannot allocate buffer");
  }
  mb->buf = p;
  mb->size = newsize;
}

// ---- stream callbacks -------------------------------------------------------

static void OutCharMem(R_outpstream_t stream, int c) {
  MemBuffer *mb = (MemBuffer *)stream->data;
  if (mb->count >= mb->size) resize_buffer(mb, mb->count + 1);
  mb->buf[mb->count++] = (unsigned char)c;
}

static void OutBytesMem(R_outpstream_t stream, void *buf, int length) {
  MemBuffer *mb = (MemBuffer *)stream->data;
  int64_t n = length;
  if (mb->size < mb->count + n) resize_buffer(mb, mb->count + n);
  std::memcpy(mb->buf + mb->count, buf, (size_t)n);
  mb->count += n;
}

static void OutCharMem_onlysize(R_outpstream_t stream, int) {
  ((MemBuffer *)stream->data)->count += 1;
}

static void OutBytesMem_onlysize(R_outpstream_t stream, void *, int length) {
  ((MemBuffer *)stream->data)->count += (int64_t)length;
}

// The fill pass writes exactly what the counting pass counted as long as the
// object does not change in between.  An object that does (an environment
// touched by an active binding, say) must not write past the raw vector.
static void overrun() {
  Rf_error("Velk: the object changed while it was being serialized");
}

static void OutCharMem_norealloc(R_outpstream_t stream, int c) {
  MemBuffer *mb = (MemBuffer *)stream->data;
  if (mb->count >= mb->size) overrun();
  mb->buf[mb->count++] = (unsigned char)c;
}

static void OutBytesMem_norealloc(R_outpstream_t stream, void *buf, int length) {
  MemBuffer *mb = (MemBuffer *)stream->data;
  int64_t n = length;
  if (mb->count + n > mb->size) overrun();
  std::memcpy(mb->buf + mb->count, buf, (size_t)n);
  mb->count += n;
}

static int InCharMem(R_inpstream_t stream) {
  MemBuffer *mb = (MemBuffer *)stream->data;
  if (mb->count >= mb->size) Rf_error("read error: buffer overflow");
  return (int)mb->buf[mb->count++];
}

static void InBytesMem(R_inpstream_t stream, void *buf, int length) {
  MemBuffer *mb = (MemBuffer *)stream->data;
  int64_t n = length;
  if (n > 0 && mb->count + n > mb->size) Rf_error("read error: buffer overflow");
  std::memcpy(buf, mb->buf + mb->count, (size_t)n);
  mb->count += n;
}

// ---- plain objects, by hand --------------------------------------------------
//
// R's serializer sets up a reference table on every call (a vector of 1099
// cells that it fills), which costs more than the bytes of a small object:
// the load-balanced apply serializes two messages per element.  Objects made
// only of attribute-free atomic vectors (logical, integer, double, complex,
// raw), attribute-free lists of such objects and NULL hold nothing R would
// record in that table, and their serialization is fixed: the stream's
// header, then per object a flags word, the length and the data.  Those are
// written and read here directly, byte for byte what R writes (the tests hold
// the two side by side); everything else goes through R.

// A receiving side reads an object out of its piece buffers into vectors
// that R allocates as it reads.  The bytes read are given back to the system
// as it goes, every RELEASE_STEP bytes (see plat_release_pages), so that the
// new vectors are built in those very pages instead of in memory the process
// never had: a 1 GiB object costs one cold gigabyte (its piece) instead of two.
constexpr int64_t RELEASE_STEP = (int64_t)32 << 20;

namespace {
constexpr int PLAIN_DEPTH = 64;  // deeper lists go through R
constexpr int NILVALUE_SXP = 254;
constexpr int FLAG_OBJECT = 1 << 8, FLAG_ATTR = 1 << 9, FLAG_TAG = 1 << 10;
constexpr int64_t SHORT_LEN_MAX = 2147483647;

// The stream header R writes in this process: what it writes for NULL, less
// NULL's own flags word.  The version is fixed at the first serialization.
unsigned char prefix_bytes[160];
int64_t prefix_len = -1;
}  // namespace

static void serialize_into(MemBuffer *mb, SEXP x, void (*outchar)(R_outpstream_t, int),
                           void (*outbytes)(R_outpstream_t, void *, int));

static int64_t stream_prefix() {
  if (prefix_len < 0) {
    MemBuffer mb = {(int64_t)sizeof prefix_bytes, 0, prefix_bytes};
    serialize_into(&mb, R_NilValue, OutCharMem_norealloc, OutBytesMem_norealloc);
    prefix_len = mb.count - 4;
  }
  return prefix_len;
}

static int64_t atomic_width(int type) {
  switch (type) {
    case LGLSXP:
    case INTSXP:
      return sizeof(int);
    case REALSXP:
      return sizeof(double);
    case CPLXSXP:
      return sizeof(Rcomplex);
    case RAWSXP:
      return 1;
    default:
      return -1;
  }
}

// Bytes of x's item (no stream header), or -1 when x is not plain.
static int64_t plain_size(SEXP x, int depth) {
  if (x == R_NilValue) return 4;
  int type = TYPEOF(x);
  int64_t w = atomic_width(type);
  if ((w < 0 && type != VECSXP) || ATTRIB(x) != R_NilValue || OBJECT(x) || ALTREP(x)) return -1;
  R_xlen_t n = XLENGTH(x);
  int64_t head = 4 + (n > SHORT_LEN_MAX ? 12 : 4);
  if (type == VECSXP) {
    if (depth >= PLAIN_DEPTH) return -1;
    int64_t total = head;
    for (R_xlen_t i = 0; i < n; i++) {
      int64_t k = plain_size(VECTOR_ELT(x, i), depth + 1);
      if (k < 0) return -1;
      total += k;
    }
    return total;
  }
  return head + w * (int64_t)n;
}

static unsigned char *put_int(unsigned char *p, int v) {
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}

static unsigned char *put_head(unsigned char *p, int type, int levels, R_xlen_t n) {
  p = put_int(p, type | (levels << 12));
  if (n > SHORT_LEN_MAX) {
    p = put_int(p, -1);
    p = put_int(p, (int)(n / 4294967296LL));
    return put_int(p, (int)(n % 4294967296LL));
  }
  return put_int(p, (int)n);
}

// Writes x, which plain_size accepted; returns the end.
static unsigned char *plain_write(SEXP x, unsigned char *p) {
  if (x == R_NilValue) return put_int(p, NILVALUE_SXP);
  int type = TYPEOF(x);
  R_xlen_t n = XLENGTH(x);
  p = put_head(p, type, LEVELS(x), n);
  if (type == VECSXP) {
    for (R_xlen_t i = 0; i < n; i++) p = plain_write(VECTOR_ELT(x, i), p);
    return p;
  }
  size_t bytes = (size_t)(atomic_width(type) * (int64_t)n);
  if (bytes) std::memcpy(p, DATAPTR_RO(x), bytes);
  return p + bytes;
}

int64_t plain_serialized_length(SEXP x) {
  int64_t k = plain_size(x, 0);
  return k < 0 ? -1 : stream_prefix() + k;
}

void plain_serialize(SEXP x, unsigned char *out) {
  int64_t n = stream_prefix();
  std::memcpy(out, prefix_bytes, (size_t)n);
  plain_write(x, out + n);
}

// list(position, x): the message of one element or answer of an apply.
int64_t positioned_length(SEXP x) {
  int64_t k = plain_size(x, 1);
  return k < 0 ? -1 : stream_prefix() + 8 + 16 + k;
}

void positioned_serialize(double position, SEXP x, unsigned char *out) {
  int64_t n = stream_prefix();
  std::memcpy(out, prefix_bytes, (size_t)n);
  unsigned char *p = put_head(out + n, VECSXP, 0, 2);
  p = put_head(p, REALSXP, 0, 1);
  std::memcpy(p, &position, sizeof position);
  plain_write(x, p + sizeof position);
}

// Reading: a first pass only checks that the bytes hold a plain object within
// bounds (and allocates nothing), so that anything else, broken input
// included, still goes to R, which raises its own errors for it.
namespace {
struct Reader {
  const unsigned char *p, *end;
  unsigned char *released;  // bytes before it were given back; null: keep all
  void copy(void *to, size_t n) {
    unsigned char *dst = (unsigned char *)to;
    while (n > 0) {
      size_t c = n < (size_t)RELEASE_STEP ? n : (size_t)RELEASE_STEP;
      std::memcpy(dst, p, c);
      dst += c;
      p += c;
      n -= c;
      if (released && p - released >= RELEASE_STEP) {
        plat_release_pages(released, (size_t)(p - released));
        released = (unsigned char *)p;
      }
    }
  }
  bool get(int *v) {
    if (end - p < (ptrdiff_t)sizeof(int)) return false;
    std::memcpy(v, p, sizeof(int));
    p += sizeof(int);
    return true;
  }
  // An item's flags and length; false past the end or for a form R would refuse.
  bool head(int *type, int *levels, R_xlen_t *n) {
    int flags, len;
    if (!get(&flags)) return false;
    *type = flags & 0xFF;
    *levels = flags >> 12;
    *n = 0;
    if (*type == NILVALUE_SXP) return true;
    if (flags & (FLAG_OBJECT | FLAG_ATTR | FLAG_TAG)) return false;
    if (!get(&len)) return false;
    if (len == -1) {
      int hi, lo;
      if (!get(&hi) || !get(&lo)) return false;
      *n = (R_xlen_t)(((uint64_t)(unsigned)hi << 32) + (unsigned)lo);
      return *n >= 0;
    }
    *n = len;
    return len >= 0;
  }
};
}  // namespace

static bool plain_check(Reader *r, int depth) {
  int type, levels;
  R_xlen_t n;
  if (!r->head(&type, &levels, &n)) return false;
  if (type == NILVALUE_SXP) return true;
  if (type == VECSXP) {
    if (depth >= PLAIN_DEPTH) return false;
    for (R_xlen_t i = 0; i < n; i++)
      if (!plain_check(r, depth + 1)) return false;
    return true;
  }
  int64_t w = atomic_width(type);
  if (w < 0 || (uint64_t)n > (uint64_t)(r->end - r->p) / (uint64_t)w) return false;
  r->p += w * (int64_t)n;
  return true;
}

// Builds what plain_check accepted (not protected).
static SEXP plain_build(Reader *r) {
  int type, levels;
  R_xlen_t n;
  r->head(&type, &levels, &n);
  if (type == NILVALUE_SXP) return R_NilValue;
  SEXP x = PROTECT(Rf_allocVector(type, n));
  if (type == VECSXP) {
    for (R_xlen_t i = 0; i < n; i++) SET_VECTOR_ELT(x, i, plain_build(r));
  } else {
    size_t bytes = (size_t)(atomic_width(type) * (int64_t)n);
    if (bytes) r->copy(DATAPTR(x), bytes);
  }
  SETLEVELS(x, levels);
  UNPROTECT(1);
  return x;
}

// The stream header as R reads it: binary format, version 2 or 3 (with its
// native encoding, which matters only to strings), and a reader version this
// R satisfies.
static bool plain_header(Reader *r) {
  if (r->end - r->p < 2 || r->p[0] != 'B' || r->p[1] != '\n') return false;
  r->p += 2;
  int version, writer, reader;
  if (!r->get(&version) || !r->get(&writer) || !r->get(&reader)) return false;
  if (reader > R_VERSION) return false;
  if (version == 3) {
    int nelen;
    if (!r->get(&nelen) || nelen < 0 || nelen > 63 || nelen > r->end - r->p) return false;
    r->p += nelen;
  } else if (version != 2) {
    return false;
  }
  return true;
}

namespace {
// A MemBuffer whose consumed bytes are given back as R reads on.
struct ReleasingBuffer {
  MemBuffer mb;
  int64_t released;
};
}  // namespace

static void InBytesMem_release(R_inpstream_t stream, void *buf, int length) {
  InBytesMem(stream, buf, length);
  ReleasingBuffer *rb = (ReleasingBuffer *)stream->data;
  if (rb->mb.count - rb->released >= RELEASE_STEP) {
    plat_release_pages(rb->mb.buf + rb->released, (size_t)(rb->mb.count - rb->released));
    rb->released = rb->mb.count;
  }
}

// The object serialized in bytes[0, length): read by hand when plain, by R
// otherwise (not protected).  release: the bytes are a piece buffer of ours,
// given back as they are read.
static SEXP unserialize_memory(unsigned char *bytes, int64_t length, bool release = false) {
  Reader r = {bytes, bytes + length, release ? bytes : nullptr};
  if (plain_header(&r)) {
    const unsigned char *body = r.p;
    if (plain_check(&r, 0)) {
      r.p = body;
      return plain_build(&r);
    }
  }
  ReleasingBuffer rb = {{length, 0, bytes}, 0};
  struct R_inpstream_st in;
  R_InitInPStream(&in, (R_pstream_data_t)&rb, R_pstream_any_format, InCharMem,
                  release ? InBytesMem_release : InBytesMem, nullptr, R_NilValue);
  return R_Unserialize(&in);
}

// ---- routines ---------------------------------------------------------------

static void serialize_into(MemBuffer *mb, SEXP x, void (*outchar)(R_outpstream_t, int),
                           void (*outbytes)(R_outpstream_t, void *, int)) {
  struct R_outpstream_st out;
  R_InitOutPStream(&out, (R_pstream_data_t)mb, R_pstream_binary_format, defaultSerializeVersion(),
                   outchar, outbytes, nullptr, R_NilValue);
  R_Serialize(x, &out);
}

namespace {
struct GrowingPass {
  MemBuffer *mb;
  SEXP x;
};
}  // namespace

// Serialization, the raw vector's allocation and the copy, all inside one
// unwind-protected body.
static SEXP growing_body(void *data) {
  GrowingPass *g = (GrowingPass *)data;
  serialize_into(g->mb, g->x, OutCharMem, OutBytesMem);
  SEXP out = Rf_allocVector(RAWSXP, (R_xlen_t)g->mb->count);
  if (g->mb->count > 0) std::memcpy(RAW(out), g->mb->buf, (size_t)g->mb->count);
  return out;
}

// An R error inside the body (R_Serialize, the growth rule, the allocation)
// is a longjmp: free the heap buffer on the way out, then let the error go on.
static void growing_cleanup(void *data, Rboolean jump) {
  if (!jump) return;
  MemBuffer *mb = ((GrowingPass *)data)->mb;
  std::free(mb->buf);
  mb->buf = nullptr;
}

extern "C" SEXP Velk_serialize(SEXP x) {
  MemBuffer mb = {0, 0, nullptr};
  GrowingPass g = {&mb, x};
  SEXP token = PROTECT(R_MakeUnwindCont());
  SEXP out = R_UnwindProtect(growing_body, &g, growing_cleanup, &g, token);
  UNPROTECT(1);
  if (mb.buf) {
    unsigned char *p = mb.buf;
    mb.buf = nullptr;
    std::free(p);
  }
  return out;
}

extern "C" SEXP Velk_serialize_onlysize(SEXP x) {
  int64_t plain = plain_serialized_length(x);
  if (plain >= 0) return Rf_ScalarReal((double)plain);
  MemBuffer mb = {0, 0, nullptr};
  serialize_into(&mb, x, OutCharMem_onlysize, OutBytesMem_onlysize);
  return Rf_ScalarReal((double)mb.count);
}

extern "C" SEXP Velk_serialize_norealloc(SEXP x) {
  int64_t plain = plain_serialized_length(x);
  if (plain >= 0) {
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)plain));
    plat_prefer_huge_pages(RAW(out), (size_t)plain);
    plain_serialize(x, RAW(out));
    UNPROTECT(1);
    return out;
  }
  MemBuffer mb = {0, 0, nullptr};
  serialize_into(&mb, x, OutCharMem_onlysize, OutBytesMem_onlysize);
  mb.size = mb.count;
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)mb.size));
  plat_prefer_huge_pages(RAW(out), (size_t)mb.size);
  mb.buf = RAW(out);
  mb.count = 0;
  serialize_into(&mb, x, OutCharMem_norealloc, OutBytesMem_norealloc);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP Velk_unserialize(SEXP x) {
  if (TYPEOF(x) != RAWSXP) Rf_error("can't unserialize object");
  return unserialize_memory(RAW(x), (int64_t)XLENGTH(x));
}

// ==== streamed transfer =======================================================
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
  SEXP buf = VECTOR_ELT(st, 1 + k % 2);
  if (buf == R_NilValue || XLENGTH(buf) < need) {
    SET_VECTOR_ELT(st, 1 + k % 2, R_NilValue);  // the old one may go before the new one comes
    buf = Rf_allocVector(RAWSXP, (R_xlen_t)need);
    SET_VECTOR_ELT(st, 1 + k % 2, buf);
    plat_prefer_huge_pages(RAW(buf), (size_t)need);
  }
  return RAW(buf);
}

static void wait_piece(Stream *s, int k) {
  MPI_Request *r = &s->req[k % 2];
  if (*r != MPI_REQUEST_NULL) velk_wait(1, r, WAIT_DATA);
}

// An error left pieces in flight: MPI may still write into (or read from)
// their buffers, so those stay allocated for good, and point-to-point
// requests are withdrawn.  The exchange is broken by then anyway.
static void stream_abandon(void *data, Rboolean jump) {
  if (!jump) return;
  SEXP st = (SEXP)data;
  Stream *s = stream_of(st);
  bool pending = false;
  for (int b = 0; b < 2; b++) {
    if (s->req[b] == MPI_REQUEST_NULL) continue;
    pending = true;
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
  post_piece(s->comm, s->peer, true, RAW(VECTOR_ELT(st, 1 + k % 2)), k, s->length, &s->req[k % 2]);
  s->cur++;
  s->pos = 0;
  if (s->cur < s->npieces) {
    wait_piece(s, s->cur);
    piece_buffer(st, s->cur);
  }
}

static void OutBytesStream(R_outpstream_t stream, void *buf, int length) {
  SEXP st = (SEXP)stream->data;
  Stream *s = stream_of(st);
  const unsigned char *p = (const unsigned char *)buf;
  int64_t n = length;
  while (n > 0) {
    if (s->cur >= s->npieces) overrun();
    int64_t room = piece_length(s->length, s->cur) - s->pos;
    int64_t c = n < room ? n : room;
    std::memcpy(RAW(VECTOR_ELT(st, 1 + s->cur % 2)) + s->pos, p, (size_t)c);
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

namespace {
struct SendPass {
  SEXP st, x;
};
}  // namespace

static SEXP send_body(void *data) {
  SendPass *p = (SendPass *)data;
  struct R_outpstream_st out;
  R_InitOutPStream(&out, (R_pstream_data_t)p->st, R_pstream_binary_format, defaultSerializeVersion(),
                   OutCharStream, OutBytesStream, nullptr, R_NilValue);
  R_Serialize(p->x, &out);
  return R_NilValue;
}

int64_t serialized_length(SEXP x) {
  int64_t plain = plain_serialized_length(x);
  if (plain >= 0) return plain;
  MemBuffer mb = {0, 0, nullptr};
  serialize_into(&mb, x, OutCharMem_onlysize, OutBytesMem_onlysize);
  return mb.count;
}

// A payload of one piece (nearly every message of an apply) needs no stream
// state: the fill pass writes the piece, which then goes out whole.
static void send_one_piece(MPI_Comm comm, int peer, SEXP x, int64_t length) {
  SEXP piece = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)length));
  plat_prefer_huge_pages(RAW(piece), (size_t)length);
  if (plain_serialized_length(x) == length) {
    plain_serialize(x, RAW(piece));
  } else {
    MemBuffer mb = {length, 0, RAW(piece)};
    serialize_into(&mb, x, OutCharMem_norealloc, OutBytesMem_norealloc);
    if (mb.count < length) std::memset(RAW(piece) + mb.count, 0, (size_t)(length - mb.count));
  }
  MPI_Request *req = request_array(1);
  post_piece(comm, peer, true, RAW(piece), 0, length, req);
  velk_wait(1, req, WAIT_DATA);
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
  SendPass pass = {st, x};
  if (s->npieces == 1) {
    // Nothing travels before the last byte is written: no piece can be in
    // flight if the serializer raises.
    send_body(&pass);
  } else {
    SEXP token = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(send_body, &pass, stream_abandon, st, token);
    UNPROTECT(1);
  }
  // An object that came out shorter than counted: the receivers were told the
  // length, so they get it, padded with zeros (their reading stops where the
  // object ends).
  while (s->cur < s->npieces) {
    int64_t len = piece_length(s->length, s->cur);
    std::memset(RAW(VECTOR_ELT(st, 1 + s->cur % 2)) + s->pos, 0, (size_t)(len - s->pos));
    ship_piece(st);
  }
  wait_piece(s, 0);
  wait_piece(s, 1);
  UNPROTECT(1);
}

void send_object_message(MPI_Comm comm, int dest, MessageHeader *h, SEXP x, int64_t length) {
  int64_t len = length >= 0 ? length : serialized_length(x);
  header_set_length(h, len);
  MPI_Request *req = request_array(1);
  _M(MPI_Isend(h, 5, MPI_INT, dest, 0, comm, req));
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
      wait_piece(s, s->cur);
      s->ready = 1;
    }
    int64_t avail = piece_length(s->length, s->cur) - s->pos;
    if (avail == 0) {
      advance_piece(st);
      continue;
    }
    int64_t c = n < avail ? n : avail;
    unsigned char *piece = RAW(VECTOR_ELT(st, 1 + s->cur % 2));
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

static SEXP recv_body(void *data) {
  struct R_inpstream_st in;
  R_InitInPStream(&in, (R_pstream_data_t)data, R_pstream_any_format, InCharStream, InBytesStream, nullptr,
                  R_NilValue);
  return R_Unserialize(&in);
}

SEXP recv_object_begin(MPI_Comm comm, int peer, int64_t length) {
  SEXP st = PROTECT(new_stream(comm, peer, false, length));
  Stream *s = stream_of(st);
  while (s->posted < s->npieces && s->posted < 2) post_next_piece(st);
  UNPROTECT(1);
  return st;
}

SEXP recv_object_finish(SEXP st) {
  Stream *s = stream_of(st);
  SEXP value;
  if (s->npieces <= 1) {
    // The whole serialization is one piece: have it before R reads it, so
    // that nothing is in flight while R runs.
    if (s->npieces == 1) {
      wait_piece(s, 0);
      s->ready = 1;
    }
    value = PROTECT(recv_body(st));
  } else {
    SEXP token = PROTECT(R_MakeUnwindCont());
    value = R_UnwindProtect(recv_body, st, stream_abandon, st, token);
    UNPROTECT(1);
    PROTECT(value);
  }
  // Bytes after the object's end are not read, but their pieces must still
  // be taken off the wire to keep the exchange in step.
  while (s->cur < s->npieces) {
    if (!s->ready) wait_piece(s, s->cur);
    advance_piece(st);
  }
  SET_VECTOR_ELT(st, 1, R_NilValue);
  SET_VECTOR_ELT(st, 2, R_NilValue);
  UNPROTECT(1);
  return value;
}

SEXP recv_piece_or_drain(MPI_Comm comm, int peer, int64_t length, SEXP holder, char *msg, size_t size) {
  SEXP piece = holder != R_NilValue ? VECTOR_ELT(holder, 0) : R_NilValue;
  if (piece == R_NilValue || XLENGTH(piece) < length) {
    piece = R_NilValue;
    if (!velk_try([&] { piece = Rf_allocVector(RAWSXP, (R_xlen_t)length); R_PreserveObject(piece); }, msg, size)) {
      drain_payload(comm, peer, length);
      return nullptr;
    }
    PROTECT(piece);
    R_ReleaseObject(piece);
    plat_prefer_huge_pages(RAW(piece), (size_t)length);
    if (holder != R_NilValue && length <= RECV_KEEP_MAX) SET_VECTOR_ELT(holder, 0, piece);
  } else {
    PROTECT(piece);
  }
  MPI_Request *req = request_array(1);
  post_piece(comm, peer, false, RAW(piece), 0, length, req);
  velk_wait(1, req, WAIT_DATA);
  SEXP value = R_NilValue;
  bool kept = holder != R_NilValue && VECTOR_ELT(holder, 0) == piece;
  bool ok = velk_try([&] { value = unserialize_memory(RAW(piece), length, !kept); R_PreserveObject(value); }, msg,
                     size);
  PROTECT(value);
  if (ok) R_ReleaseObject(value);
  UNPROTECT(2);
  return ok ? value : nullptr;
}

SEXP recv_object_or_drain(MPI_Comm comm, int peer, int64_t length, char *msg, size_t size) {
  // One piece (nearly every answer of an apply): received whole, then read,
  // with no stream state to set up.
  if (length > 0 && length <= CHUNK_SIZE) return recv_piece_or_drain(comm, peer, length, R_NilValue, msg, size);
  SEXP st = R_NilValue;
  if (!velk_try([&] { st = recv_object_begin(comm, peer, length); R_PreserveObject(st); }, msg, size)) {
    // No room for the pieces: nothing was posted, so all of them are still
    // to come.
    drain_payload(comm, peer, length);
    return nullptr;
  }
  PROTECT(st);
  R_ReleaseObject(st);
  Stream *s = stream_of(st);
  if (s->npieces == 1) {
    wait_piece(s, 0);
    s->ready = 1;
  }
  // Not under R_UnwindProtect: the pieces in flight stay posted into the
  // stream's buffers (kept here), to be completed below.
  SEXP value = R_NilValue;
  bool ok = velk_try([&] { value = recv_body(st); R_PreserveObject(value); }, msg, size);
  PROTECT(value);
  if (ok) R_ReleaseObject(value);
  while (s->cur < s->npieces) {
    if (!s->ready) wait_piece(s, s->cur);
    advance_piece(st);
  }
  UNPROTECT(2);
  return ok ? value : nullptr;
}

SEXP recv_object(MPI_Comm comm, int peer, int64_t length) {
  if (length > 0 && length <= CHUNK_SIZE) {
    // One piece: received whole, then read (see send_one_piece).
    SEXP piece = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)length));
    plat_prefer_huge_pages(RAW(piece), (size_t)length);
    MPI_Request *req = request_array(1);
    post_piece(comm, peer, false, RAW(piece), 0, length, req);
    velk_wait(1, req, WAIT_DATA);
    SEXP value = unserialize_memory(RAW(piece), length, true);
    UNPROTECT(1);
    return value;
  }
  SEXP st = PROTECT(recv_object_begin(comm, peer, length));
  SEXP value = recv_object_finish(st);
  UNPROTECT(1);
  return value;
}
