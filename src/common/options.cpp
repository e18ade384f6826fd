// Process table and R options: every process publishes its place in a
// communicator, and rank 0 prints one row per rank.
#include "velk.h"
#include "platform.h"

#include <cstdio>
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

void op_comm_free(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP) Rf_error("%s", "not external pointer");
  void *block = R_ExternalPtrAddr(ptr);
  if (block) {
    R_ClearExternalPtr(ptr);
    R_chk_free(block);
  }
}

static void comm_handle_finalizer(SEXP ptr) { op_comm_free(ptr); }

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

SEXP make_comm_handle(MPI_Comm comm) {
  // The pointer exists (with its finalizer) before the block does, so a
  // failed allocation cannot leave an unowned block behind.
  SEXP h = PROTECT(R_MakeExternalPtr(nullptr, handle_tag(), R_NilValue));
  R_RegisterCFinalizer(h, comm_handle_finalizer);
  MPI_Comm *block = (MPI_Comm *)R_chk_calloc(1, sizeof(MPI_Comm));
  *block = comm;
  R_SetExternalPtrAddr(h, block);
  UNPROTECT(1);
  return h;
}

int process_watch_port = 0;

// Offset in a 256-byte row of the liveness channel's address: the printed
// text ends long before it.
static constexpr size_t watch_offset = 128;

// Keeps what rank 0 needs later (pids for the liveness checks and shutdown).
static void remember_rows(const char *rows, int procs) {
  ProcessRow *fresh = (ProcessRow *)R_chk_calloc((size_t)procs, sizeof(ProcessRow));
  for (int r = 0; r < procs; r++) {
    const char *row = rows + (size_t)r * 256;
    ProcessRow *pr = &fresh[r];
    pr->rank = r;
    pr->pid = -1;
    // "%5d/%5d(%11d) : %-32.32s : %5d\n": the name sits between the two " : ".
    const char *a = std::strstr(row, " : ");
    if (a && std::strlen(a) >= 3 + 32 + 3) {
      std::memcpy(pr->host, a + 3, 32);
      pr->host[32] = '\0';
      for (int i = 31; i >= 0 && pr->host[i] == ' '; i--) pr->host[i] = '\0';
      std::sscanf(a + 3 + 32 + 3, "%ld", &pr->pid);
    }
    // Behind the printed row's terminator, where printing never looks.
    const char *w = row + watch_offset;
    if (std::strncmp(w, "watch ", 6) == 0) {
      char name[120];
      name[0] = '\0';
      if (std::sscanf(w + 6, "%d %119s", &pr->watch_port, name) >= 1)
        velk_format(pr->watch_host, sizeof pr->watch_host, "%s", name);
    }
  }
  if (table_rows) R_chk_free(table_rows);
  view_rows = nullptr;
  table_rows = fresh;
  table_n = procs;
  table_generation++;
}

void Velk_set_options(int rank, int procs, MPI_Comm comm) {
  SEXP v_rank = R_NilValue, v_procs = R_NilValue, v_ccomm = R_NilValue, v_fcomm = R_NilValue;
  int nprot = 0;
  if (!(rank == -1 || procs < 1)) {
    char name[MPI_MAX_PROCESSOR_NAME];
    std::memset(name, 0, sizeof name);
    int len = 0;
    _M(MPI_Get_processor_name(name, &len));
    velk_format(processor_name, sizeof processor_name, "%.32s", name);
    for (int i = (int)std::strlen(processor_name) - 1; i >= 0 && processor_name[i] == ' '; i--)
      processor_name[i] = '\0';
    int fcomm = (int)MPI_Comm_c2f(comm);
    char row[256];
    std::memset(row, 0, sizeof row);
    velk_format(row, sizeof row, "%5d/%5d(%11d) : %-32.32s : %5d\n", rank, procs, fcomm, name,
                (int)plat_getpid());
    if (process_watch_port > 0) {
      char self[110];
      plat_hostname(self, sizeof self);
      velk_format(row + watch_offset, sizeof row - watch_offset, "watch %d %s", process_watch_port,
                  self[0] ? self : name);
    }
    if (rank == 0) {
      // R-managed, so an interrupted print cannot leak it.
      char *rows = (char *)R_alloc((size_t)procs, 256);
      std::memset(rows, 0, (size_t)procs * 256);
      MPI_Gather(row, 256, MPI_BYTE, rows, 256, MPI_BYTE, 0, comm);
      remember_rows(rows, procs);
      char head[256];
      velk_format(head, sizeof head, "%5s/%5s(%11s) : %-32.32s : %5s\n", "rank", "procs", "f.comm",
                  "processor_name", "pid");
      Rprintf("%s", head);
      for (int r = 0; r < procs; r++) Rprintf("%s", rows + (size_t)r * 256);
    } else {
      MPI_Gather(row, 256, MPI_BYTE, nullptr, 256, MPI_BYTE, 0, comm);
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
