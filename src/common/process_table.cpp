// The process table and the session's R options: every process publishes
// its place in a communicator, and rank 0 prints one row per rank.
#include "velk.h"
#include "platform.h"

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

int process_watch_port = 0;
unsigned process_features = 0;

// One process's entry as it crosses in the gather: PROCESS_ENTRY_BYTES
// bytes of fixed-width fields at fixed offsets (rank, procs, f.comm and watch
// port at 0, 4, 8 and 12; pid at 16; the processor name at 24, 256 bytes;
// the watch host at 280, the features word at 400), the same in every process of the system, which
// runs one build, and in the stand-in master of the tests.
constexpr size_t PROCESS_ENTRY_BYTES = 512;
namespace {
struct ProcessEntry {
  int32_t rank, procs, fcomm, watch_port;
  int64_t pid;
  char name[256];  // as MPI gives it; the printed row cuts it
  char watch_host[sizeof(ProcessRow::watch_host)];
  // Zero from a process that knows nothing beyond the specified protocol.
  uint32_t features;
  char unused[PROCESS_ENTRY_BYTES - 24 - 256 - sizeof(ProcessRow::watch_host) - 4];
};
static_assert(sizeof(ProcessEntry) == PROCESS_ENTRY_BYTES && offsetof(ProcessEntry, pid) == 16 &&
                  offsetof(ProcessEntry, name) == 24 && offsetof(ProcessEntry, watch_host) == 280 && offsetof(ProcessEntry, features) == 400,
              "a process entry has a fixed layout");
}  // namespace

// A processor name as a row shows it: cut to 32 characters, without the
// blanks the row pads it with.
static void row_name(char *out, size_t size, const char *name) {
  velk_format(out, size, "%.32s", name);
  for (int i = (int)std::strlen(out) - 1; i >= 0 && out[i] == ' '; i--) out[i] = '\0';
}

// Keeps what rank 0 needs later (pids for the liveness checks and shutdown).
static void remember_rows(const ProcessEntry *entries, int procs) {
  ProcessRow *fresh = (ProcessRow *)R_chk_calloc((size_t)procs, sizeof(ProcessRow));
  for (int r = 0; r < procs; r++) {
    const ProcessEntry *e = &entries[r];
    ProcessRow *pr = &fresh[r];
    pr->rank = r;
    pr->pid = (long)e->pid;
    row_name(pr->host, sizeof pr->host, e->name);
    pr->watch_port = e->watch_port;
    velk_format(pr->watch_host, sizeof pr->watch_host, "%s", e->watch_host);
    pr->features = e->features;
  }
  if (table_rows) R_chk_free(table_rows);
  view_rows = nullptr;
  table_rows = fresh;
  table_n = procs;
  table_generation++;
}

static void print_rows(const ProcessEntry *entries, int procs) {
  Rprintf("%5s/%5s(%11s) : %-32.32s : %5s\n", "rank", "procs", "f.comm", "processor_name", "pid");
  for (int r = 0; r < procs; r++) {
    const ProcessEntry *e = &entries[r];
    Rprintf("%5d/%5d(%11d) : %-32.32s : %5d\n", e->rank, e->procs, e->fcomm, e->name, (int)e->pid);
  }
}

void process_table_release() {
  if (table_rows) R_chk_free(table_rows);
  table_rows = nullptr;
  view_rows = nullptr;
  view_n = 0;
  table_n = 0;
  table_generation++;
}

void Velk_set_options(int rank, int procs, MPI_Comm comm) {
  SEXP v_rank = R_NilValue, v_procs = R_NilValue, v_ccomm = R_NilValue, v_fcomm = R_NilValue;
  int nprot = 0;
  if (!(rank == -1 || procs < 1)) {
    ProcessEntry mine;
    std::memset(&mine, 0, sizeof mine);
    char name[MPI_MAX_PROCESSOR_NAME + 1];
    std::memset(name, 0, sizeof name);
    int len = 0;
    _M(MPI_Get_processor_name(name, &len));
    velk_format(mine.name, sizeof mine.name, "%s", name);
    row_name(processor_name, sizeof processor_name, mine.name);
    int fcomm = (int)MPI_Comm_c2f(comm);
    mine.rank = rank;
    mine.procs = procs;
    mine.fcomm = fcomm;
    mine.pid = plat_getpid();
    mine.features = process_features;
    if (process_watch_port > 0) {
      mine.watch_port = process_watch_port;
      char self[sizeof mine.watch_host];
      plat_hostname(self, sizeof self);
      velk_format(mine.watch_host, sizeof mine.watch_host, "%s", self[0] ? self : mine.name);
    }
    // R-managed on rank 0, so an interrupted print cannot leak it.
    ProcessEntry *entries = rank == 0 ? (ProcessEntry *)R_alloc((size_t)procs, sizeof(ProcessEntry)) : nullptr;
    _M(MPI_Gather(&mine, (int)sizeof mine, MPI_BYTE, entries, (int)sizeof mine, MPI_BYTE, 0, comm));
    if (rank == 0) {
      remember_rows(entries, procs);
      print_rows(entries, procs);
    }
    v_rank = PROTECT(Rf_ScalarInteger(rank));
    v_procs = PROTECT(Rf_ScalarInteger(procs));
    v_ccomm = PROTECT(make_comm_handle(comm));
    v_fcomm = PROTECT(Rf_ScalarInteger(fcomm));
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
