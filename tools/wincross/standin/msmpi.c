/* A stand-in for msmpi.dll, for the tests that run the deliverables under
 * wine: build.sh adds one function for every name of exports.txt (MS-MPI's
 * own export list) and exports each as MPI_<name> and PMPI_<name>, so the
 * Windows loader checks every import from msmpi.dll against the real list.
 * No MPI: every call prints its name and fails with MPI_ERR_OTHER, so a
 * program gets as far as its first use of MPI and stops there cleanly. */
#include <stdio.h>

int standin_mpi_call(const char *name) {
  fprintf(stderr, "msmpi.dll stand-in: %s\n", name);
  fflush(stderr);
  return 15; /* MPI_ERR_OTHER */
}
