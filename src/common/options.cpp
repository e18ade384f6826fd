// Process table and R options: every process publishes its place in a
// communicator, and rank 0 prints one row per rank.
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

// Frees a handle's block; never raises, so a finalizer can call it.
static void release_block(SEXP ptr) {
  void *block = R_ExternalPtrAddr(ptr);
  if (block) {
    R_ClearExternalPtr(ptr);
    R_chk_free(block);
  }
}

void op_comm_free(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP) Rf_error("%s", "not external pointer");
  release_block(ptr);
}

// R runs finalizers where an error cannot be taken (in the middle of a
// collection, or at exit): the type check that raises is op_comm_free's
// alone, and R only ever finalizes the external pointer itself.
static void comm_handle_finalizer(SEXP ptr) { release_block(ptr); }

// Any external pointer could be handed to a routine that expects a handle (a
// native symbol's address, another package's object); reading a communicator
// out of those crashes the session.  Our handles carry this tag, which also
// survives serialization, so a handle saved and read back is still known as
// one (with no block behind it).
static SEXP handle_tag() {
  static SEXP tag = nullptr;
  if (!tag) tag = Rf_install("Velk_MPI_Comm");
  return tag;
}

bool is_comm_handle(SEXP x) {
  return TYPEOF(x) == EXTPTRSXP && R_ExternalPtrTag(x) == handle_tag();
}

// The weak references that carry the handles' finalizers, so that they can
// be run while the library is still there to run them (see
// comm_handles_release); pruned of handles R has collected.
static SEXP handle_refs = nullptr;  // a pairlist, kept (R_PreserveObject)

static void remember_handle(SEXP ref) {
  if (!handle_refs) {
    handle_refs = Rf_cons(R_NilValue, R_NilValue);  // a head cell, so that the list never changes identity
    R_PreserveObject(handle_refs);
  }
  SETCDR(handle_refs, Rf_cons(ref, CDR(handle_refs)));
  for (SEXP prev = handle_refs, cell = CDR(handle_refs); cell != R_NilValue; cell = CDR(cell)) {
    if (R_WeakRefKey(CAR(cell)) == R_NilValue)
      SETCDR(prev, CDR(cell));
    else
      prev = cell;
  }
}

SEXP make_comm_handle(MPI_Comm comm) {
  // The pointer exists (with its finalizer) before the block does, so a
  // failed allocation cannot leave an unowned block behind.
  SEXP h = PROTECT(R_MakeExternalPtr(nullptr, handle_tag(), R_NilValue));
  remember_handle(R_MakeWeakRefC(h, R_NilValue, comm_handle_finalizer, FALSE));
  MPI_Comm *block = (MPI_Comm *)R_chk_calloc(1, sizeof(MPI_Comm));
  *block = comm;
  R_SetExternalPtrAddr(h, block);
  UNPROTECT(1);
  return h;
}

// R would run a handle's finalizer whenever it collects the handle, also
// after the library is unloaded, in code that is gone by then: each is run
// now instead, which R counts as done.
void comm_handles_release() {
  if (!handle_refs) return;
  for (SEXP cell = CDR(handle_refs); cell != R_NilValue; cell = CDR(cell)) R_RunWeakRefFinalizer(CAR(cell));
  R_ReleaseObject(handle_refs);
  handle_refs = nullptr;
}

int process_watch_port = 0;

// One process's entry as it crosses in the gather.  Every process of the
// system runs the same build (library and worker program), so the layout is
// the same on both ends; only fixed-width fields, no pointers.
namespace {
struct ProcessEntry {
  int32_t rank, procs, fcomm, watch_port;
  int64_t pid;
  char name[MPI_MAX_PROCESSOR_NAME];  // as MPI gives it; the printed row cuts it
  char watch_host[sizeof(ProcessRow::watch_host)];
};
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
  table_n = 0;
  table_generation++;
}

void Velk_set_options(int rank, int procs, MPI_Comm comm) {
  SEXP v_rank = R_NilValue, v_procs = R_NilValue, v_ccomm = R_NilValue, v_fcomm = R_NilValue;
  int nprot = 0;
  if (!(rank == -1 || procs < 1)) {
    ProcessEntry mine;
    std::memset(&mine, 0, sizeof mine);
    int len = 0;
    _M(MPI_Get_processor_name(mine.name, &len));
    mine.name[sizeof mine.name - 1] = '\0';
    row_name(processor_name, sizeof processor_name, mine.name);
    int fcomm = (int)MPI_Comm_c2f(comm);
    mine.rank = rank;
    mine.procs = procs;
    mine.fcomm = fcomm;
    mine.pid = plat_getpid();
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
