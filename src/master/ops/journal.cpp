// The apply's journal: every result written to a file as it arrives, so
// that an apply that ends early (the session killed, a job's time limit)
// resumes where it stopped.
//
// The file, all integers little-endian:
//   header  "VELKJNL1" | u32 H | u32 CRC32C of the body | body (H bytes)
//   record  u32 "VREC" | u64 unit | u64 L | payload (L bytes) | u32 CRC32C
// The header's body is the R serialization of the apply's fingerprint; a
// record's payload is the R serialization of one unit's result (an element,
// or a chunk's list of them), its CRC taken over unit, L and payload.  The
// checksum sits behind the payload so that a large result streams to the
// file as it is serialized, without a copy of its own.
//
// Records are appended to a buffer and written out when it is full, when
// the flush interval has passed since the last write (looked at in the
// apply's waits, about ten times a second), and at the end: a session killed loses at most the last interval.  What was
// written survives the process; only the end asks the disk for it too.
//
// The per-result work is here, in the result path of the apply, and not in
// R: the plain results most applies return are serialized by hand, and the
// checksum is CRC32C with the processor's instruction where it has one (a
// table-driven one elsewhere): over 10 GB/s on current x86, so the disk,
// not the checksum, sets the pace of large results.  It catches every
// flipped byte and every burst up to 32 bits; the fingerprint, compared
// rather than checked, is a 64-bit hash (xxHash's XXH64).
#include "master.h"
#include "platform.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <nmmintrin.h>
#define VELK_CRC_HW 1
#endif

// ==== checksums ====================================================================

static uint32_t crc_table[8][256];
static bool crc_ready = false;
static bool crc_hw = false;

static void crc_init() {
  if (crc_ready) return;
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
    crc_table[0][i] = c;
  }
  for (int t = 1; t < 8; t++)
    for (int i = 0; i < 256; i++) crc_table[t][i] = (crc_table[t - 1][i] >> 8) ^ crc_table[0][crc_table[t - 1][i] & 0xff];
#ifdef VELK_CRC_HW
  __builtin_cpu_init();
  crc_hw = __builtin_cpu_supports("sse4.2");
#endif
  crc_ready = true;
}

#ifdef VELK_CRC_HW
__attribute__((target("sse4.2"))) static uint32_t crc_update_hw(uint32_t crc, const unsigned char *p, size_t n) {
  uint64_t c = crc;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  uint32_t c32 = (uint32_t)c;
  for (; n > 0; n--, p++) c32 = _mm_crc32_u8(c32, *p);
  return c32;
}
#endif

// The running CRC32C (Castagnoli) of bytes p[0, n) after crc (the
// complemented form: start from 0xFFFFFFFF, complement at the end).
static uint32_t crc_update(uint32_t crc, const void *data, size_t n) {
  const unsigned char *p = (const unsigned char *)data;
#ifdef VELK_CRC_HW
  if (crc_hw) return crc_update_hw(crc, p, n);
#endif
  for (; n >= 8; n -= 8, p += 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = crc_table[7][lo & 0xff] ^ crc_table[6][(lo >> 8) & 0xff] ^ crc_table[5][(lo >> 16) & 0xff] ^
          crc_table[4][lo >> 24] ^ crc_table[3][hi & 0xff] ^ crc_table[2][(hi >> 8) & 0xff] ^
          crc_table[1][(hi >> 16) & 0xff] ^ crc_table[0][hi >> 24];
  }
  for (; n > 0; n--, p++) crc = (crc >> 8) ^ crc_table[0][(crc ^ *p) & 0xff];
  return crc;
}

static uint32_t crc32c(const void *p, size_t n) { return crc_update(0xFFFFFFFFu, p, n) ^ 0xFFFFFFFFu; }

// XXH64, seed 0.
static const uint64_t P1 = 0x9E3779B185EBCA87ULL, P2 = 0xC2B2AE3D27D4EB4FULL, P3 = 0x165667B19E3779F9ULL,
                      P4 = 0x85EBCA77C2B2CA63ULL, P5 = 0x27D4EB2F165667C5ULL;
static uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
static uint64_t xx_round(uint64_t acc, uint64_t v) { return rotl(acc + v * P2, 31) * P1; }
static uint64_t xx_merge(uint64_t acc, uint64_t v) { return (acc ^ xx_round(0, v)) * P1 + P4; }
// The last mixing of every hash, so that each input bit reaches each output bit.
static uint64_t xx_avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}
static uint64_t get64(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
static uint32_t get32(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

static uint64_t xxh64(const unsigned char *p, size_t n) {
  const unsigned char *end = p + n;
  uint64_t h;
  if (n >= 32) {
    uint64_t v1 = P1 + P2, v2 = P2, v3 = 0, v4 = 0 - P1;
    for (; end - p >= 32; p += 32) {
      v1 = xx_round(v1, get64(p));
      v2 = xx_round(v2, get64(p + 8));
      v3 = xx_round(v3, get64(p + 16));
      v4 = xx_round(v4, get64(p + 24));
    }
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    h = xx_merge(xx_merge(xx_merge(xx_merge(h, v1), v2), v3), v4);
  } else {
    h = P5;
  }
  h += (uint64_t)n;
  for (; end - p >= 8; p += 8) h = rotl(h ^ xx_round(0, get64(p)), 27) * P1 + P4;
  if (end - p >= 4) {
    h = rotl(h ^ ((uint64_t)get32(p) * P1), 23) * P2 + P3;
    p += 4;
  }
  for (; p < end; p++) h = rotl(h ^ (*p * P5), 11) * P1;
  return xx_avalanche(h);
}

// The hash of a raw vector, as 16 hexadecimal digits (the fingerprint's).
extern "C" SEXP Velk_hash(SEXP raw) {
  if (TYPEOF(raw) != RAWSXP) Rf_error("Velk: a hash is taken of a raw vector");
  char hex[17];
  velk_format(hex, sizeof hex, "%016llx", (unsigned long long)xxh64(RAW(raw), (size_t)XLENGTH(raw)));
  return Rf_mkString(hex);
}

// The fingerprint of a list of plain elements (attribute-free logical,
// integer, double, complex and raw vectors, and lists of them), taken from
// their types, lengths and bytes without serializing them: the elements of
// a tiny-task apply, tens of thousands of them, cost R's serializer more
// than the apply's journal does.  NULL for anything else (the caller
// hashes its serialization instead).
namespace {
struct WordHash {
  uint64_t h = P5;
  void word(uint64_t w) { h = rotl(h ^ xx_round(0, w), 27) * P1 + P4; }
  void bytes(const unsigned char *p, size_t n) {
    for (; n >= 8; n -= 8, p += 8) word(get64(p));
    if (n) {
      unsigned char tail[8] = {0};
      std::memcpy(tail, p, n);
      word(get64(tail) ^ ((uint64_t)n << 56));
    }
  }
  uint64_t done() { return xx_avalanche(h); }
};
}  // namespace

static bool hash_plain(WordHash *w, SEXP x, int depth) {
  if (ATTRIB(x) != R_NilValue || depth > 32) return false;
  int type = TYPEOF(x);
  R_xlen_t n = XLENGTH(x);
  w->word(((uint64_t)type << 48) ^ (uint64_t)n);
  switch (type) {
    case LGLSXP: w->bytes((const unsigned char *)LOGICAL(x), (size_t)n * sizeof(int)); return true;
    case INTSXP: w->bytes((const unsigned char *)INTEGER(x), (size_t)n * sizeof(int)); return true;
    case REALSXP: w->bytes((const unsigned char *)REAL(x), (size_t)n * sizeof(double)); return true;
    case CPLXSXP: w->bytes((const unsigned char *)COMPLEX(x), (size_t)n * sizeof(Rcomplex)); return true;
    case RAWSXP: w->bytes(RAW(x), (size_t)n); return true;
    case VECSXP:
      for (R_xlen_t i = 0; i < n; i++)
        if (!hash_plain(w, VECTOR_ELT(x, i), depth + 1)) return false;
      return true;
    default: return false;
  }
}

extern "C" SEXP Velk_hash_plain(SEXP x) {
  if (TYPEOF(x) != VECSXP) return R_NilValue;
  WordHash w;
  // The list's own attributes (its names) are the caller's to hash.
  R_xlen_t n = XLENGTH(x);
  w.word((uint64_t)n);
  for (R_xlen_t i = 0; i < n; i++)
    if (!hash_plain(&w, VECTOR_ELT(x, i), 1)) return R_NilValue;
  char hex[17];
  velk_format(hex, sizeof hex, "%016llx", (unsigned long long)w.done());
  return Rf_mkString(hex);
}

// ==== the journal ======================================================================

static const char FILE_MAGIC[8] = {'V', 'E', 'L', 'K', 'J', 'N', 'L', '1'};
static const uint32_t RECORD_TAG = 0x43455256u;  // "VREC"
constexpr int64_t HEAD_BYTES = 20;                // tag, unit, length
constexpr size_t BUFFER_BYTES = (size_t)1 << 20;

struct Journal {
  int fd;
  unsigned char *buf;  // records not written yet
  size_t used;
  int64_t last_out;    // the last write, or the journal's opening
  int64_t interval;    // ns between writes at most
  int64_t grace;       // ns a stop waits for the running elements
  int64_t stop_at;     // when a stop signal was first seen, or 0
  R_xlen_t nunits;
  unsigned char *written;  // per unit: a record of it is in the journal
  R_xlen_t count;          // units journaled
  int *map;                // the running apply's positions -> units
  R_xlen_t nmap;
  uint32_t crc;            // of the record being written
  char failed[600];        // why writing stopped (a full disk), or empty
};

// The journal of the apply that runs (one at a time), told of stop signals
// and of the waits.
static Journal *active = nullptr;

static void journal_free(Journal *j) {
  if (active == j) {
    active = nullptr;
    plat_stop_signals_release();
  }
  plat_file_close(j->fd);
  std::free(j->buf);
  std::free(j->written);
  std::free(j->map);
  std::free(j);
}

static void write_out(Journal *j);

static void journal_finalize(SEXP ptr) {
  Journal *j = (Journal *)R_ExternalPtrAddr(ptr);
  if (!j) return;
  R_ClearExternalPtr(ptr);
  // Never closed (R ended inside the apply): what was buffered still goes.
  write_out(j);
  journal_free(j);
}

static Journal *journal_get(SEXP ptr, bool open = true) {
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != Rf_install("velk_journal"))
    Rf_error("Velk: not a journal");
  Journal *j = (Journal *)R_ExternalPtrAddr(ptr);
  if (!j && open) Rf_error("Velk: the journal is closed");
  return j;
}

// ---- writing ---------------------------------------------------------------------------

static void write_out(Journal *j) {
  j->last_out = plat_now_ns();
  if (j->used == 0 || j->failed[0]) {
    j->used = 0;
    return;
  }
  char why[400];
  if (plat_file_append(j->fd, j->buf, (int64_t)j->used, why, sizeof why) != 0)
    velk_format(j->failed, sizeof j->failed, "%s", why);
  j->used = 0;
}

// Pieces this large go to the file from where they are (after what the
// buffer holds): a large result is not copied once more.
constexpr size_t DIRECT_BYTES = (size_t)64 << 10;

static void put(Journal *j, const void *data, size_t n, bool checked = true) {
  const unsigned char *p = (const unsigned char *)data;
  if (checked) j->crc = crc_update(j->crc, p, n);
  if (n >= DIRECT_BYTES) {
    write_out(j);
    char why[400];
    if (!j->failed[0] && plat_file_append(j->fd, p, (int64_t)n, why, sizeof why) != 0)
      velk_format(j->failed, sizeof j->failed, "%s", why);
    return;
  }
  while (n > 0) {
    if (j->used == BUFFER_BYTES) write_out(j);
    size_t k = BUFFER_BYTES - j->used < n ? BUFFER_BYTES - j->used : n;
    std::memcpy(j->buf + j->used, p, k);
    j->used += k;
    p += k;
    n -= k;
  }
}

namespace {
struct Streamed {
  Journal *j;
  int64_t left;  // bytes the record's head announced and the payload still owes
};
}  // namespace

static void streamed_bytes(R_outpstream_t stream, void *buf, int n) {
  Streamed *s = (Streamed *)stream->data;
  int64_t k = n < s->left ? n : s->left;
  put(s->j, buf, (size_t)k);
  s->left -= k;
}

static void streamed_char(R_outpstream_t stream, int c) {
  unsigned char b = (unsigned char)c;
  streamed_bytes(stream, &b, 1);
}

// One unit's result as a record.  Plain values are serialized by hand into
// the buffer; anything else goes through R's serializer straight into it.
static void write_record(Journal *j, R_xlen_t unit, SEXP value) {
  int64_t len = plain_serialized_length(value);
  bool by_hand = len >= 0 && len <= (int64_t)(BUFFER_BYTES / 4);
  if (!by_hand) len = serialized_length(value);
  unsigned char head[HEAD_BYTES];
  uint64_t u = (uint64_t)unit, l = (uint64_t)len;
  std::memcpy(head, &RECORD_TAG, 4);
  std::memcpy(head + 4, &u, 8);
  std::memcpy(head + 12, &l, 8);
  put(j, head, 4, false);
  j->crc = 0xFFFFFFFFu;
  put(j, head + 4, 16);
  if (by_hand) {
    if (BUFFER_BYTES - j->used < (size_t)len) write_out(j);
    plain_serialize(value, j->buf + j->used);
    j->crc = crc_update(j->crc, j->buf + j->used, (size_t)len);
    j->used += (size_t)len;
  } else {
    Streamed s = {j, len};
    serialize_to_stream(value, &s, streamed_char, streamed_bytes);
    // An object that came out shorter than counted is padded (a reader
    // stops where the object ends).
    static const unsigned char zeros[64] = {0};
    while (s.left > 0) {
      size_t k = s.left < 64 ? (size_t)s.left : 64;
      put(j, zeros, k);
      s.left -= (int64_t)k;
    }
  }
  uint32_t crc = j->crc ^ 0xFFFFFFFFu;
  put(j, &crc, 4, false);
  j->written[unit] = 1;
  j->count++;
}

// The apply's answer at pos (a position of the list it was given).
void journal_record(Journal *j, R_xlen_t pos, SEXP value) {
  if (pos < 0 || pos >= j->nmap) return;
  R_xlen_t unit = j->map[pos];
  if (unit < 0 || unit >= j->nunits || j->written[unit] || j->failed[0]) return;
  write_record(j, unit, value);
  // No clock is read here (per result it would cost the tiny tasks): the
  // apply's waits look at the interval (journal_check).  An interval of 0
  // writes every result at once.
  if (j->used >= BUFFER_BYTES || j->interval == 0) write_out(j);
}

Journal *journal_of(SEXP X) {
  SEXP ptr = Rf_getAttrib(X, Rf_install("velk.journal"));
  if (ptr == R_NilValue) return nullptr;
  return journal_get(ptr);
}

bool journal_stop_asked() {
  if (!active || !plat_stop_signal_seen()) return false;
  if (!active->stop_at) active->stop_at = plat_now_ns();
  return true;
}

int journal_check(char *msg, size_t size) {
  Journal *j = active;
  if (!j) return 0;
  int64_t now = plat_now_ns();
  if (j->used > 0 && now - j->last_out >= j->interval) write_out(j);
  if (!journal_stop_asked() || now - j->stop_at <= j->grace) return 0;
  write_out(j);
  velk_format(msg, size,
              "Velk: the apply was asked to stop (signal %d) and its running elements did not finish within "
              "the grace period of %.0f s (option Velk.checkpoint.grace)",
              plat_stop_signal_seen(), (double)j->grace / 1e9);
  return 1;
}

// ---- the R side's routines ------------------------------------------------------------

extern "C" SEXP Velk_journal_open(SEXP path, SEXP interval, SEXP grace) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1) Rf_error("Velk: 'checkpoint' must be one file name");
  if (active) Rf_error("Velk: a checkpointed apply is running already in this session; one at a time");
  crc_init();
  uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  if (first != 1) Rf_error("Velk: journals are written on little-endian hosts only");
  const char *p = Rf_translateChar(STRING_ELT(path, 0));
  // The handle first, then what it owns: nothing is held across an
  // allocation R could fail.
  SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, Rf_install("velk_journal"), R_NilValue));
  R_RegisterCFinalizerEx(ptr, journal_finalize, TRUE);
  Journal *j = (Journal *)std::calloc(1, sizeof(Journal));
  unsigned char *buf = (unsigned char *)std::malloc(BUFFER_BYTES);
  if (!j || !buf) {
    std::free(j);
    std::free(buf);
    Rf_error("Velk: no memory for the journal's buffer");
  }
  int in_use = 0;
  char why[400];
  int fd = plat_file_open_locked(p, &in_use, why, sizeof why);
  if (fd < 0) {
    std::free(j);
    std::free(buf);
    if (in_use)
      Rf_error("Velk: the journal '%s' is in use by another R session (it holds the journal's lock); "
               "one session at a time can write a journal", p);
    Rf_error("Velk: the journal '%s' cannot be opened: %s", p, why);
  }
  j->fd = fd;
  j->buf = buf;
  j->interval = (int64_t)(Rf_asReal(interval) * 1e9);
  j->grace = (int64_t)(Rf_asReal(grace) * 1e9);
  j->last_out = plat_now_ns();
  R_SetExternalPtrAddr(ptr, j);
  // From here on a stop signal waits for the journal instead of ending the
  // session: the apply ends in time, with what it computed written.
  active = j;
  plat_stop_signals_catch();
  UNPROTECT(1);
  return ptr;
}

// The header's body, NULL for a file without a whole header (new, or
// killed as it was begun).
extern "C" SEXP Velk_journal_header(SEXP ptr) {
  Journal *j = journal_get(ptr);
  int64_t size = plat_file_size(j->fd);
  unsigned char head[16];
  if (size < 16 || plat_file_read_at(j->fd, head, 16, 0) != 16) return R_NilValue;
  if (std::memcmp(head, FILE_MAGIC, 8) != 0)
    Rf_error("Velk: the file is not a Velk journal; it is left as it is (give 'checkpoint' another path)");
  uint32_t h = get32(head + 8), crc = get32(head + 12);
  if (size < 16 + (int64_t)h) return R_NilValue;
  SEXP body = PROTECT(Rf_allocVector(RAWSXP, h));
  if (plat_file_read_at(j->fd, RAW(body), h, 16) != h || crc32c(RAW(body), h) != crc)
    Rf_error("Velk: the journal's header is damaged; remove the file to start afresh");
  UNPROTECT(1);
  return body;
}

// Begins the file anew with the header body given.
extern "C" SEXP Velk_journal_start(SEXP ptr, SEXP body) {
  Journal *j = journal_get(ptr);
  if (TYPEOF(body) != RAWSXP) Rf_error("Velk: a journal's header is a raw vector");
  if (plat_file_truncate(j->fd, 0) != 0) Rf_error("Velk: the journal could not be emptied");
  unsigned char head[16];
  uint32_t h = (uint32_t)XLENGTH(body), crc = crc32c(RAW(body), h);
  std::memcpy(head, FILE_MAGIC, 8);
  std::memcpy(head + 8, &h, 4);
  std::memcpy(head + 12, &crc, 4);
  char why[400];
  if (plat_file_append(j->fd, head, 16, why, sizeof why) != 0 || plat_file_append(j->fd, RAW(body), h, why, sizeof why) != 0)
    Rf_error("Velk: the journal's header could not be written: %s", why);
  // Not synced on its own: a header torn by a crash reads as none, and the
  // journal begins anew.
  return R_NilValue;
}

// The whole records after the header, for an apply of nunits units:
// list(values, done, damaged, cut).  Reading stops at the first record that
// is torn (the file ends inside it) or whose head is damaged, and the file
// is cut there; a record whose checksum fails but is followed by a good
// head (or the end) is skipped: its unit runs again.  Of several records of
// a unit the first good one counts.
extern "C" SEXP Velk_journal_read(SEXP ptr, SEXP nunits_) {
  Journal *j = journal_get(ptr);
  R_xlen_t nunits = (R_xlen_t)Rf_asReal(nunits_);
  std::free(j->written);
  j->written = (unsigned char *)std::calloc((size_t)(nunits > 0 ? nunits : 1), 1);
  if (!j->written) Rf_error("Velk: no memory for the journal");
  j->nunits = nunits;
  j->count = 0;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP values = Rf_allocVector(VECSXP, nunits);
  SET_VECTOR_ELT(out, 0, values);
  SEXP done = Rf_allocVector(LGLSXP, nunits);
  SET_VECTOR_ELT(out, 1, done);
  for (R_xlen_t i = 0; i < nunits; i++) LOGICAL(done)[i] = FALSE;
  int64_t size = plat_file_size(j->fd);
  unsigned char head[16];
  if (plat_file_read_at(j->fd, head, 16, 0) != 16) Rf_error("Velk: the journal has no header");
  int64_t off = 16 + (int64_t)get32(head + 8);
  int damaged = 0;
  auto tag_at = [&](int64_t at) {
    unsigned char t[4];
    return plat_file_read_at(j->fd, t, 4, at) == 4 && get32(t) == RECORD_TAG;
  };
  while (off < size) {
    unsigned char h[HEAD_BYTES];
    if (size - off < HEAD_BYTES + 4 || plat_file_read_at(j->fd, h, HEAD_BYTES, off) != HEAD_BYTES) break;
    uint64_t unit = get64(h + 4), len = get64(h + 12);
    if (get32(h) != RECORD_TAG || len > (uint64_t)(size - off - HEAD_BYTES - 4)) break;
    int64_t next = off + HEAD_BYTES + (int64_t)len + 4;
    SEXP payload = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)len + 4));
    if (plat_file_read_at(j->fd, RAW(payload), (int64_t)len + 4, off + HEAD_BYTES) != (int64_t)len + 4) {
      UNPROTECT(1);
      break;
    }
    uint32_t crc = crc_update(crc_update(0xFFFFFFFFu, h + 4, 16), RAW(payload), (size_t)len) ^ 0xFFFFFFFFu;
    bool good = crc == get32(RAW(payload) + len) && unit < (uint64_t)nunits;
    if (!good) {
      UNPROTECT(1);
      // Without a record behind it, its length may be what was damaged.
      if (next != size && !tag_at(next)) break;
      damaged++;
      off = next;
      continue;
    }
    if (!LOGICAL(done)[unit]) {
      SET_VECTOR_ELT(values, (R_xlen_t)unit, unserialize_memory(RAW(payload), (int64_t)len, false));
      LOGICAL(done)[unit] = TRUE;
      j->written[unit] = 1;
      j->count++;
    }
    UNPROTECT(1);
    off = next;
  }
  double cut = (double)(size - off);
  if (off < size && plat_file_truncate(j->fd, off) != 0)
    Rf_error("Velk: the journal's torn end could not be cut off");
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(damaged));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(cut));
  UNPROTECT(1);
  return out;
}

// The units (1-based) the positions of the next apply's list stand for.
extern "C" SEXP Velk_journal_bind(SEXP ptr, SEXP units) {
  Journal *j = journal_get(ptr);
  R_xlen_t n = XLENGTH(units);
  int *map = (int *)std::malloc((size_t)(n > 0 ? n : 1) * sizeof(int));
  if (!map) Rf_error("Velk: no memory for the journal");
  for (R_xlen_t i = 0; i < n; i++) map[i] = (TYPEOF(units) == INTSXP ? INTEGER(units)[i] : (int)REAL(units)[i]) - 1;
  std::free(j->map);
  j->map = map;
  j->nmap = n;
  return ptr;
}

// Records the results `values` of the units (1-based) `units`, at once.
extern "C" SEXP Velk_journal_write(SEXP ptr, SEXP units, SEXP values) {
  Journal *j = journal_get(ptr);
  Velk_journal_bind(ptr, units);
  R_xlen_t n = XLENGTH(values) < j->nmap ? XLENGTH(values) : j->nmap;
  for (R_xlen_t i = 0; i < n; i++) journal_record(j, i, VECTOR_ELT(values, i));
  write_out(j);
  return R_NilValue;
}

// list(units journaled, why writing stopped or NULL, the stop signal seen or 0).
extern "C" SEXP Velk_journal_status(SEXP ptr) {
  Journal *j = journal_get(ptr);
  journal_stop_asked();
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal((double)j->count));
  SET_VECTOR_ELT(out, 1, j->failed[0] ? Rf_mkString(j->failed) : R_NilValue);
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(active == j ? plat_stop_signal_seen() : 0));
  UNPROTECT(1);
  return out;
}

// Writes what is left, asks the disk for all of it, and lets the file and
// its lock go.
extern "C" SEXP Velk_journal_close(SEXP ptr) {
  Journal *j = journal_get(ptr, false);
  if (!j) return R_NilValue;
  write_out(j);
  if (!j->failed[0] && plat_file_sync(j->fd) != 0) velk_format(j->failed, sizeof j->failed, "the disk did not take it");
  SEXP status = PROTECT(Velk_journal_status(ptr));
  R_ClearExternalPtr(ptr);
  journal_free(j);
  UNPROTECT(1);
  return status;
}
