/* The transport's own limit for workload 3: seconds for a raw MPI broadcast
 * of n bytes from a singleton to the processes it spawned, the way a session
 * reaches its workers, with the same messaging layer.  Receivers take the
 * bytes into memory never touched before, as every received R vector is.
 *
 *   mpibcast BYTES REPS WORKERS    prints one line of seconds per repetition
 */
#include <mpi.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define PIECE ((int64_t)1 << 30)

static void bcast_all(char *buf, int64_t n, MPI_Comm comm) {
  for (int64_t at = 0; at < n; at += PIECE) {
    int64_t c = n - at < PIECE ? n - at : PIECE;
    MPI_Bcast(buf + at, (int)c, MPI_CHAR, 0, comm);
  }
}

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  int64_t n = atoll(argv[1]);
  int reps = atoi(argv[2]), workers = atoi(argv[3]);
  MPI_Init(&argc, &argv);
  MPI_Comm parent, comm;
  MPI_Comm_get_parent(&parent);
  if (parent == MPI_COMM_NULL) {
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return 3;
    self[len] = '\0';
    MPI_Comm inter;
    MPI_Comm_spawn(self, argv + 1, workers, MPI_INFO_NULL, 0, MPI_COMM_SELF, &inter, MPI_ERRCODES_IGNORE);
    MPI_Intercomm_merge(inter, 0, &comm);
  } else {
    MPI_Intercomm_merge(parent, 1, &comm);
  }
  int rank;
  MPI_Comm_rank(comm, &rank);
  char *src = NULL;
  if (rank == 0) {
    src = malloc((size_t)n);
    memset(src, 1, (size_t)n);
  }
  for (int r = 0; r < reps; r++) {
    char *buf = rank == 0 ? src : malloc((size_t)n);
    MPI_Barrier(comm);
    double t0 = MPI_Wtime();
    bcast_all(buf, n, comm);
    MPI_Barrier(comm);
    double t1 = MPI_Wtime();
    if (rank == 0) {
      printf("%.6f\n", t1 - t0);
      fflush(stdout);
    } else {
      if (buf[n - 1] != 1) fprintf(stderr, "mpibcast: wrong byte\n");
      free(buf);
    }
  }
  free(src);
  MPI_Finalize();
  return 0;
}
