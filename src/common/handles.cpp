// Communicator handles: the external pointers R code holds, their blocks,
// their tag, and their finalizers.
#include "velk.h"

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
