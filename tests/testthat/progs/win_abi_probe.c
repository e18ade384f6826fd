/* Prints what the cross-build's mpi.h makes of MS-MPI's interface, as a
 * 64-bit Windows program sees it: handle values in hex, the other constants
 * in decimal, the sizes of the types and the layout of MPI_Status.  Compiled
 * against tools/wincross/msmpi/mpi.h by the tests and run under wine. */
#include <mpi.h>
#include <stddef.h>
#include <stdio.h>

#define HEX(name) printf(#name "=0x%08x\n", (unsigned)(name))
#define DEC(name) printf(#name "=%ld\n", (long)(name))
#define PTR(name) printf(#name "=%lld\n", (long long)(MPI_Aint)(name))
#define SIZE(type) printf("sizeof(" #type ")=%d\n", (int)sizeof(type))
#define OFFSET(field) printf("offsetof(MPI_Status, " #field ")=%d\n", (int)offsetof(MPI_Status, field))

int main(void) {
  HEX(MPI_COMM_NULL); HEX(MPI_COMM_WORLD); HEX(MPI_COMM_SELF);
  HEX(MPI_DATATYPE_NULL); HEX(MPI_CHAR); HEX(MPI_INT); HEX(MPI_BYTE);
  HEX(MPI_REQUEST_NULL); HEX(MPI_INFO_NULL);
  HEX(MPI_ERRHANDLER_NULL); HEX(MPI_ERRORS_ARE_FATAL); HEX(MPI_ERRORS_RETURN);
  DEC(MPI_SUCCESS); DEC(MPI_ERR_COMM); DEC(MPI_ERR_ROOT); DEC(MPI_ERR_GROUP); DEC(MPI_ERR_TRUNCATE);
  DEC(MPI_ERR_OTHER); DEC(MPI_ERR_REQUEST); DEC(MPI_ERR_SPAWN); DEC(MPI_ERR_LASTCODE);
  DEC(MPI_ANY_SOURCE); DEC(MPI_PROC_NULL); DEC(MPI_ROOT); DEC(MPI_ANY_TAG); DEC(MPI_UNDEFINED);
  DEC(MPI_MAX_PROCESSOR_NAME); DEC(MPI_MAX_ERROR_STRING);
  DEC(MPI_THREAD_SINGLE); DEC(MPI_THREAD_MULTIPLE); DEC(MPI_VERSION); DEC(MPI_SUBVERSION);
  PTR(MPI_STATUS_IGNORE); PTR(MPI_STATUSES_IGNORE); PTR(MPI_ERRCODES_IGNORE); PTR(MPI_ARGV_NULL);
  PTR(MPI_IN_PLACE); PTR(MPI_BOTTOM);
  SIZE(MPI_Comm); SIZE(MPI_Datatype); SIZE(MPI_Request); SIZE(MPI_Info); SIZE(MPI_Fint);
  SIZE(MPI_Aint); SIZE(MPI_Offset); SIZE(MPI_Count); SIZE(MPI_File); SIZE(MPI_Status);
  OFFSET(MPI_SOURCE); OFFSET(MPI_TAG); OFFSET(MPI_ERROR);
  /* A conversion, not a call: the world's Fortran handle is its value. */
  HEX(MPI_Comm_c2f(MPI_COMM_WORLD));
  return 0;
}
