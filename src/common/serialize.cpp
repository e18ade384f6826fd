// VelkSerialize: R objects to raw vectors and back over in-memory streams,
// and the serializer's entry points that the transport streams through.
#include "velk.h"
#include "platform.h"

#include <R_ext/Rallocators.h>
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
void serialization_overrun() { Rf_error("Velk: the object changed while it was being serialized"); }

static void OutCharMem_norealloc(R_outpstream_t stream, int c) {
  MemBuffer *mb = (MemBuffer *)stream->data;
  if (mb->count >= mb->size) serialization_overrun();
  mb->buf[mb->count++] = (unsigned char)c;
}

static void OutBytesMem_norealloc(R_outpstream_t stream, void *buf, int length) {
  MemBuffer *mb = (MemBuffer *)stream->data;
  int64_t n = length;
  if (mb->count + n > mb->size) serialization_overrun();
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

int64_t atomic_width(int type) {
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

// ---- plain objects as blocks ------------------------------------------------
//
// A large plain object need not be copied into a buffer to be sent: its
// serialization is the data of its large vectors, where they lie, with a
// few bytes of headers between them.  The walk below writes those bytes
// into one small buffer and notes the vectors' data as blocks of their own;
// a counting walk first says how many blocks and bytes there are.

namespace {
struct Gather {
  PlainBlocks *out;  // null: only count
  int64_t small;     // bytes of headers (and of small vectors) so far
  int blocks;
  bool in_small;     // the last block is a stretch of the small buffer
};
}  // namespace

static void gather_small(Gather *g, const void *bytes, int64_t n) {
  if (n == 0) return;
  if (!g->in_small) {
    if (g->out) {
      g->out->at[g->blocks] = g->out->small + g->small;
      g->out->len[g->blocks] = 0;
    }
    g->blocks++;
    g->in_small = true;
  }
  if (g->out) {
    std::memcpy(g->out->small + g->small, bytes, (size_t)n);
    g->out->len[g->blocks - 1] += (int)n;
  }
  g->small += n;
}

static void gather_head(Gather *g, int type, int levels, R_xlen_t n) {
  unsigned char head[16];
  gather_small(g, head, put_head(head, type, levels, n) - head);
}

static void gather_walk(Gather *g, SEXP x) {
  if (x == R_NilValue) {
    int nil = NILVALUE_SXP;
    gather_small(g, &nil, sizeof nil);
    return;
  }
  int type = TYPEOF(x);
  R_xlen_t n = XLENGTH(x);
  gather_head(g, type, LEVELS(x), n);
  if (type == VECSXP) {
    for (R_xlen_t i = 0; i < n; i++) gather_walk(g, VECTOR_ELT(x, i));
    return;
  }
  int64_t bytes = atomic_width(type) * (int64_t)n;
  if (bytes < PLAIN_BLOCK_MIN) {
    gather_small(g, DATAPTR_RO(x), bytes);
    return;
  }
  if (g->out) {
    g->out->at[g->blocks] = (const unsigned char *)DATAPTR_RO(x);
    g->out->len[g->blocks] = (int)bytes;
  }
  g->blocks++;
  g->in_small = false;
}

bool plain_blocks(SEXP x, int64_t length, PlainBlocks *pb) {
  if (plain_serialized_length(x) != length) return false;
  Gather count = {nullptr, 0, 0, false};
  gather_small(&count, prefix_bytes, stream_prefix());
  gather_walk(&count, x);
  pb->n = count.blocks;
  pb->small_length = count.small;
  pb->holder = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(pb->holder, 0, Rf_allocVector(RAWSXP, (R_xlen_t)count.small));
  SET_VECTOR_ELT(pb->holder, 1, x);
  pb->small = RAW(VECTOR_ELT(pb->holder, 0));
  pb->at = (const unsigned char **)R_alloc((size_t)count.blocks, sizeof(unsigned char *));
  pb->len = (int *)R_alloc((size_t)count.blocks, sizeof(int));
  Gather fill = {pb, 0, 0, false};
  gather_small(&fill, prefix_bytes, stream_prefix());
  gather_walk(&fill, x);
  UNPROTECT(1);
  return true;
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
  Landing *landing;         // the block the bytes lie in, or null (see landing_adopt)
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

// ---- landings ------------------------------------------------------------------
//
// A large payload arrives in one block of heap memory, and reading it the
// ordinary way copies the data of its vectors into new vectors: a second
// pass over the bytes and a second helping of fresh pages, which on these
// machines cost more than the copy.  Instead the first large vector of a
// plain object is made in place: R's custom allocator hands R the start of
// the block, R writes its header there (over bytes already read), and the
// vector's data are the bytes that arrived.  The payload is placed so that
// the data of the usual answer, list(position, vector), begin just after
// R's header; other layouts are copied.  R frees such a vector with the C
// library's free, never with code of this library, which may have been
// unloaded by then.

namespace {
size_t header_bytes = 0;         // what R puts before a vector's data (its allocator's copy, the header)
size_t probed_size = 0;
unsigned char *adopt_base;       // the block the next allocation is for
unsigned char *adopt_target;     // and where its data must begin
}  // namespace

// R calls mem_free(allocator, allocator), the allocator's copy being at the
// start of what mem_alloc returned: free() of that start, called with one
// argument too many, which every C calling convention ignores.
static const custom_free_t free_block = (custom_free_t)(void (*)(void))std::free;

static void *probe_alloc(R_allocator_t *, size_t size) {
  probed_size = size;
  return std::malloc(size);
}

static size_t vector_header_bytes() {
  if (!header_bytes) {
    R_allocator_t a = {probe_alloc, free_block, nullptr, nullptr};
    Rf_allocVector3(RAWSXP, 8, &a);
    header_bytes = probed_size - 8;
  }
  return header_bytes;
}

// The block itself when R asks for exactly the header and the data at the
// target; otherwise (not with R's sizes) a block of its own.
static void *landing_alloc(R_allocator_t *, size_t size) {
  if (adopt_target - adopt_base == (ptrdiff_t)vector_header_bytes() && size >= vector_header_bytes())
    return adopt_base;
  return std::malloc(size);
}

bool landing_open(Landing *land, int64_t length) {
  size_t ahead = (size_t)stream_prefix() + 8 + 16 + 8;
  size_t header = vector_header_bytes();
  size_t offset = header > ahead ? header - ahead : 0;
  // 8 more: R rounds a vector's extent up to 8 bytes.
  land->base = (unsigned char *)std::malloc((size_t)length + offset + 8);
  land->bytes = land->base ? land->base + offset : nullptr;
  land->adopted = false;
  return land->base != nullptr;
}

void landing_close(Landing *land) {
  if (land->base && !land->adopted) std::free(land->base);
  land->base = land->bytes = nullptr;
}

// The vector whose data are the next `bytes` bytes of the reader, made in
// place, or nullptr.  Only the block's first large vector can be: it must
// begin right after the room for R's header.
static SEXP landing_adopt(Reader *r, int type, R_xlen_t n, size_t bytes) {
  Landing *land = r->landing;
  unsigned char *at = (unsigned char *)r->p;
  // A vector that would keep a block mostly of other data alive is copied.
  if (land->adopted || at - land->base != (ptrdiff_t)vector_header_bytes() ||
      bytes < (size_t)(r->end - land->bytes) / 2)
    return nullptr;
  R_allocator_t a = {landing_alloc, free_block, nullptr, nullptr};
  adopt_base = land->base;
  adopt_target = at;
  SEXP x = Rf_allocVector3(type, n, &a);
  if (DATAPTR(x) != (void *)at)
    std::memcpy(DATAPTR(x), at, bytes);
  else
    land->adopted = true;  // the vector frees the block now
  r->p += bytes;
  // Pages behind the reader are given back as it goes: not this vector's.
  if (r->released) r->released = (unsigned char *)r->p;
  return x;
}

// Builds what plain_check accepted (not protected).
static SEXP plain_build(Reader *r) {
  int type, levels;
  R_xlen_t n;
  r->head(&type, &levels, &n);
  if (type == NILVALUE_SXP) return R_NilValue;
  size_t bytes = type == VECSXP ? 0 : (size_t)(atomic_width(type) * (int64_t)n);
  SEXP x = bytes >= (size_t)LANDING_ADOPT_MIN && r->landing ? landing_adopt(r, type, n, bytes) : nullptr;
  if (x) {
    PROTECT(x);
  } else {
    x = PROTECT(Rf_allocVector(type, n));
    if (type == VECSXP) {
      for (R_xlen_t i = 0; i < n; i++) SET_VECTOR_ELT(x, i, plain_build(r));
    } else if (bytes) {
      r->copy(DATAPTR(x), bytes);
    }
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

static SEXP unserialize_in(unsigned char *bytes, int64_t length, bool release, Landing *landing) {
  Reader r = {bytes, bytes + length, release ? bytes : nullptr, landing};
  if (plain_header(&r)) {
    const unsigned char *body = r.p;
    if (plain_check(&r, 0)) {
      r.p = body;
      return plain_build(&r);
    }
  }
  ReleasingBuffer rb = {{length, 0, bytes}, 0};
  return unserialize_from_stream(&rb, InCharMem, release ? InBytesMem_release : InBytesMem);
}

// Read by hand when plain, by R otherwise.
SEXP unserialize_memory(unsigned char *bytes, int64_t length, bool release) {
  return unserialize_in(bytes, length, release, nullptr);
}

SEXP unserialize_landing(Landing *land, int64_t length) {
  return unserialize_in(land->bytes, length, true, land);
}

// ---- routines ---------------------------------------------------------------

void serialize_to_stream(SEXP x, void *data, void (*outchar)(R_outpstream_t, int),
                         void (*outbytes)(R_outpstream_t, void *, int)) {
  struct R_outpstream_st out;
  SEXP reg = R_NilValue;
  SerialOutHook hook = serial_out_hook(&reg);
  R_InitOutPStream(&out, (R_pstream_data_t)data, R_pstream_binary_format, defaultSerializeVersion(), outchar,
                   outbytes, hook, reg);
  R_Serialize(x, &out);
}

SEXP unserialize_from_stream(void *data, int (*inchar)(R_inpstream_t), void (*inbytes)(R_inpstream_t, void *, int)) {
  struct R_inpstream_st in;
  R_InitInPStream(&in, (R_pstream_data_t)data, R_pstream_any_format, inchar, inbytes, serial_in_hook(), R_NilValue);
  return R_Unserialize(&in);
}

static void serialize_into(MemBuffer *mb, SEXP x, void (*outchar)(R_outpstream_t, int),
                           void (*outbytes)(R_outpstream_t, void *, int)) {
  serialize_to_stream(x, mb, outchar, outbytes);
}

int64_t serialized_length(SEXP x) {
  int64_t plain = plain_serialized_length(x);
  if (plain >= 0) return plain;
  serial_new_payload();
  MemBuffer mb = {0, 0, nullptr};
  serialize_into(&mb, x, OutCharMem_onlysize, OutBytesMem_onlysize);
  return mb.count;
}

void serialize_exact(SEXP x, unsigned char *out, int64_t length) {
  if (plain_serialized_length(x) == length) {
    plain_serialize(x, out);
    return;
  }
  MemBuffer mb = {length, 0, out};
  serialize_into(&mb, x, OutCharMem_norealloc, OutBytesMem_norealloc);
  if (mb.count < length) std::memset(out + mb.count, 0, (size_t)(length - mb.count));
}

// The heap buffer of the growing mode is ours: an R error inside (R_Serialize,
// the growth rule, the raw vector's allocation) frees it on its way out.
extern "C" SEXP Velk_serialize(SEXP x) {
  MemBuffer mb = {0, 0, nullptr};
  SEXP out = velk_protect_cleanup(
      [&] {
        serialize_into(&mb, x, OutCharMem, OutBytesMem);
        SEXP raw = Rf_allocVector(RAWSXP, (R_xlen_t)mb.count);
        if (mb.count > 0) std::memcpy(RAW(raw), mb.buf, (size_t)mb.count);
        return raw;
      },
      [&] {
        std::free(mb.buf);
        mb.buf = nullptr;
      });
  std::free(mb.buf);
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
  int64_t length = serialized_length(x);
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)length));
  plat_prefer_huge_pages(RAW(out), (size_t)length);
  serialize_exact(x, RAW(out), length);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP Velk_unserialize(SEXP x) {
  if (TYPEOF(x) != RAWSXP) Rf_error("can't unserialize object");
  return unserialize_memory(RAW(x), (int64_t)XLENGTH(x), false);
}
