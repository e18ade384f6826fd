// The process table and the session's R options: every process publishes
// its place in a communicator, and rank 0 prints one row per rank.
#include "velk.h"
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static ProcessRow *table_rows = nullptr;  // R_chk_calloc'd, owned here
static int table_n = 0;
static int table_generation = 0;
static char processor_name[33];

// The table the master's messages describe now: that of the cluster the
// running operation works on, when one was chosen.
static const ProcessRow *view_rows = nullptr;
static int view_n = 0;

void select_process_table(const ProcessRow *rows, int n) {
  view_rows = rows;
  view_n = n;
}

const ProcessRow *last_process_table(int *n) {
  if (view_rows) {
    *n = view_n;
    return view_rows;
  }
  *n = table_n;
  return table_rows;
}

int process_table_generation() { return table_generation; }

const char *own_processor_name() { return processor_name; }

// The whole processor name, hashed (FNV-1a): rows show only its first 32
// characters, which the hosts of one cluster may all share.
static void host_key_of(const char *name, char *out) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char *p = (const unsigned char *)name; *p; p++) h = (h ^ *p) * 1099511628211ull;
  std::snprintf(out, 17, "%016llx", (unsigned long long)h);
}

// Asked of MPI itself, not taken from the last gather: a copy of this code
// loaded later into the same process (a worker that loads the package's
// library) has seen no gather, and must still know its host.
const char *own_host_key() {
  static char key[17] = "";
  if (key[0]) return key;
  // Taken at the first gather at the latest, while MPI runs.
  int started = 0;
  if (MPI_Initialized(&started) != MPI_SUCCESS || !started) return "";
  char name[MPI_MAX_PROCESSOR_NAME + 1];
  std::memset(name, 0, sizeof name);
  int len = 0;
  if (MPI_Get_processor_name(name, &len) != MPI_SUCCESS) return "";
  host_key_of(name, key);
  return key;
}

int process_watch_port = 0;
unsigned process_features = 0;

// A row is the text every peer prints, terminated within its 256 bytes.
// What this system's own processes tell rank 0 besides travels after the
// terminator, where a peer that prints the row with "%s" never looks: at
// ROW_EXTRA, a tag and then the text "<watch port> <features> <host key>
// <watch host>" (a host name has at most 64 characters).
// A peer that sends the row alone may leave anything there: without the tag
// at that place, and the text well formed, the row carries nothing more.
constexpr size_t ROW_EXTRA = 96;
static const char row_tag[8] = {'\x7f', 'v', 'e', 'l', 'k', 'r', 'o', 'w'};
static_assert(ROW_EXTRA + sizeof row_tag + 5 + 1 + 10 + 1 + 16 + 1 + 64 + 1 <= (size_t)PROCESS_ROW_BYTES,
              "the extra text fits a row");

static const char *const header_format = "%5s/%5s(%11s) : %-32.32s : %5s\n";
static const char *const row_format = "%5d/%5d(%11d) : %-32.32s : %5d\n";

// A processor name as a row shows it: cut to 32 characters, without the
// blanks the row pads it with.
static void row_name(char *out, size_t size, const char *name) {
  velk_format(out, size, "%.32s", name);
  for (int i = (int)std::strlen(out) - 1; i >= 0 && out[i] == ' '; i--) out[i] = '\0';
}

void process_row_make(char *row, int rank, int procs, MPI_Comm comm) {
  std::memset(row, 0, PROCESS_ROW_BYTES);
  char name[MPI_MAX_PROCESSOR_NAME + 1];
  std::memset(name, 0, sizeof name);
  int len = 0;
  if (MPI_Get_processor_name(name, &len) != MPI_SUCCESS) name[0] = '\0';
  row_name(processor_name, sizeof processor_name, name);
  int fcomm = (int)MPI_Comm_c2f(comm);
  int used = std::snprintf(row, PROCESS_ROW_BYTES, row_format, rank, procs, fcomm, name, (int)plat_getpid());
  if (used < 0 || (size_t)used >= ROW_EXTRA) return;
  std::memcpy(row + ROW_EXTRA, row_tag, sizeof row_tag);
  char host[sizeof(ProcessRow::watch_host)] = "";
  if (process_watch_port > 0) {
    plat_hostname(host, sizeof host);
    if (!host[0]) velk_format(host, sizeof host, "%s", name);
  }
  char *extra = row + ROW_EXTRA + sizeof row_tag;
  std::snprintf(extra, PROCESS_ROW_BYTES - ROW_EXTRA - sizeof row_tag, "%d %u %s %s",
                process_watch_port > 0 ? process_watch_port : 0, process_features,
                own_host_key()[0] ? own_host_key() : "-", host);
}

// Reads a row's text back: the numbers, the 32-character name field and the
// pid.  False when it is not a row of that format.
static bool parse_row(const char *row, ProcessRow *out) {
  char text[PROCESS_ROW_BYTES + 1];
  std::memcpy(text, row, PROCESS_ROW_BYTES);
  text[PROCESS_ROW_BYTES] = '\0';
  char *p = text, *end = nullptr;
  std::strtol(p, &end, 10);
  if (end == p || *end != '/') return false;
  p = end + 1;
  std::strtol(p, &end, 10);
  if (end == p || *end != '(') return false;
  p = end + 1;
  std::strtol(p, &end, 10);
  if (end == p || std::strncmp(end, ") : ", 4) != 0) return false;
  p = end + 4;
  if (std::strlen(p) < 32 + 3 || std::strncmp(p + 32, " : ", 3) != 0) return false;
  char name[33];
  std::memcpy(name, p, 32);
  name[32] = '\0';
  p += 35;
  long pid = std::strtol(p, &end, 10);
  if (end == p || pid <= 0) return false;
  row_name(out->host, sizeof out->host, name);
  out->pid = pid;
  return true;
}

// The part after the terminator, when the row carries one of ours.
static void parse_extra(const char *row, ProcessRow *out) {
  if (std::memchr(row, '\0', ROW_EXTRA) == nullptr) return;
  if (std::memcmp(row + ROW_EXTRA, row_tag, sizeof row_tag) != 0) return;
  const char *extra = row + ROW_EXTRA + sizeof row_tag;
  size_t room = PROCESS_ROW_BYTES - ROW_EXTRA - sizeof row_tag;
  if (std::memchr(extra, '\0', room) == nullptr) return;
  int port = 0;
  unsigned features = 0;
  char host[sizeof(ProcessRow::watch_host)] = "";
  char key[sizeof(ProcessRow::host_key)] = "";
  int got = std::sscanf(extra, "%d %u %16s %119s", &port, &features, key, host);
  if (got < 2 || port < 0 || port > 65535) return;
  out->features = features;
  if (got >= 3 && std::strcmp(key, "-") != 0) velk_format(out->host_key, sizeof out->host_key, "%s", key);
  if (port > 0 && got == 4) {
    out->watch_port = port;
    velk_format(out->watch_host, sizeof out->watch_host, "%s", host);
  }
}

void process_rows_keep(const char *rows, int procs) {
  ProcessRow *fresh = (ProcessRow *)R_chk_calloc((size_t)procs, sizeof(ProcessRow));
  for (int r = 0; r < procs; r++) {
    const char *row = rows + (size_t)r * PROCESS_ROW_BYTES;
    ProcessRow *pr = &fresh[r];
    pr->rank = r;
    // A row that is not one leaves its process unknown: no host, no pid,
    // nothing that could be signalled.
    if (!parse_row(row, pr)) continue;
    parse_extra(row, pr);
    // Taken now, while the process has just sent its row: a later process
    // given the same id cannot match it.
    if (std::strcmp(pr->host, processor_name) == 0) pr->started = plat_pid_start(pr->pid);
  }
  if (table_rows) R_chk_free(table_rows);
  view_rows = nullptr;
  table_rows = fresh;
  table_n = procs;
  table_generation++;
}

// Every row as it came, with "%s"; a row without its terminator is cut at
// the end of its buffer.
void process_rows_print(const char *rows, int procs) {
  Rprintf(header_format, "rank", "procs", "f.comm", "processor_name", "pid");
  for (int r = 0; r < procs; r++) Rprintf("%.256s", rows + (size_t)r * PROCESS_ROW_BYTES);
}

void process_table_release() {
  if (table_rows) R_chk_free(table_rows);
  table_rows = nullptr;
  view_rows = nullptr;
  view_n = 0;
  table_n = 0;
  table_generation++;
}

void process_options_publish(int rank, int procs, MPI_Comm comm) {
  SEXP v_rank = R_NilValue, v_procs = R_NilValue, v_ccomm = R_NilValue, v_fcomm = R_NilValue;
  int nprot = 0;
  if (!(rank == -1 || procs < 1)) {
    v_rank = PROTECT(Rf_ScalarInteger(rank));
    v_procs = PROTECT(Rf_ScalarInteger(procs));
    v_ccomm = PROTECT(make_comm_handle(comm));
    v_fcomm = PROTECT(Rf_ScalarInteger((int)MPI_Comm_c2f(comm)));
    nprot += 4;
  }
  SEXP call = PROTECT(Rf_lang5(Rf_install("options"), v_rank, v_procs, v_ccomm, v_fcomm));
  nprot++;
  SEXP tags = PROTECT(Rf_allocVector(STRSXP, 5));
  nprot++;
  SET_STRING_ELT(tags, 0, Rf_mkChar(""));
  SET_STRING_ELT(tags, 1, Rf_mkChar("Velk.mpi.rank"));
  SET_STRING_ELT(tags, 2, Rf_mkChar("Velk.mpi.procs"));
  SET_STRING_ELT(tags, 3, Rf_mkChar("Velk.mpi.c.comm"));
  SET_STRING_ELT(tags, 4, Rf_mkChar("Velk.mpi.f.comm"));
  Rf_setAttrib(call, R_NamesSymbol, tags);
  int err = 0;
  R_tryEval(call, R_GlobalEnv, &err);
  UNPROTECT(nprot);
}

void Velk_set_options(int rank, int procs, MPI_Comm comm) {
  if (!(rank == -1 || procs < 1)) {
    char name[MPI_MAX_PROCESSOR_NAME + 1];
    int len = 0;
    _M(MPI_Get_processor_name(name, &len));
    char mine[PROCESS_ROW_BYTES];
    process_row_make(mine, rank, procs, comm);
    // R-managed on rank 0, so an interrupted print cannot leak it.
    char *rows = nullptr;
    if (rank == 0) {
      rows = R_alloc((size_t)procs, PROCESS_ROW_BYTES);
      std::memset(rows, 0, (size_t)procs * PROCESS_ROW_BYTES);
    }
    MPI_Gather(mine, PROCESS_ROW_BYTES, MPI_BYTE, rows, PROCESS_ROW_BYTES, MPI_BYTE, 0, comm);
    if (rank == 0) {
      process_rows_keep(rows, procs);
      process_rows_print(rows, procs);
    }
  }
  process_options_publish(rank, procs, comm);
}
