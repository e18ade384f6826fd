// VelkSerialize: R objects to raw vectors and back over in-memory streams.
#include "velk.h"
#include "platform.h"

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
  MemBuffer mb = {0, 0, nullptr};
  serialize_into(&mb, x, OutCharMem_onlysize, OutBytesMem_onlysize);
  return Rf_ScalarReal((double)mb.count);
}

extern "C" SEXP Velk_serialize_norealloc(SEXP x) {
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
  MemBuffer mb = {(int64_t)XLENGTH(x), 0, RAW(x)};
  struct R_inpstream_st in;
  R_InitInPStream(&in, (R_pstream_data_t)&mb, R_pstream_any_format, InCharMem, InBytesMem,
                  nullptr, R_NilValue);
  return R_Unserialize(&in);
}
