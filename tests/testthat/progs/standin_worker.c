/* A stand-in worker that knows only the rows of the process table: it joins
 * the master that spawned it, sends its 256-byte text row (the bytes after
 * the row's terminator are left as junk, as a buffer on the stack would
 * hold them) and a second later ends, having served nothing.
 *
 * STANDIN_AFTER_MERGE changes what it does once merged with the master:
 *   exit   ends right away, before the process-table gather
 *   hang   never joins the gather (sleeps until it is ended)
 *   slow   announces itself only now, and sends its row a second later
 * and, before it joins:
 *   one-dies  the first stand-in to get here ends before MPI starts, the
 *             others go on (and wait in the join for the one that is gone)
 * Except with slow, it announces itself in the master's last-words
 * directory first, as a worker of the package does when it starts. */
#include <fcntl.h>
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void announce(void) {
  const char *dir = getenv("VELK_LASTWORDS_DIR");
  if (!dir || !*dir) return;
  char path[4200];
  snprintf(path, sizeof path, "%s/%ld.started", dir, (long)getpid());
  FILE *f = fopen(path, "w");
  if (f) fclose(f);
}

int main(void) {
  const char *after = getenv("STANDIN_AFTER_MERGE");
  int slow = after && strcmp(after, "slow") == 0;
  if (after && *after && !slow) announce();
  if (after && strcmp(after, "one-dies") == 0) {
    const char *dir = getenv("VELK_LASTWORDS_DIR");
    char path[4200];
    snprintf(path, sizeof path, "%s/standin-first", dir ? dir : ".");
    int fd = open(path, O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd >= 0) _exit(1);
  }
  MPI_Init(NULL, NULL);
  MPI_Comm parent, comm;
  MPI_Comm_get_parent(&parent);
  if (parent == MPI_COMM_NULL) return 2;
  MPI_Intercomm_merge(parent, 1, &comm);
  if (after && strcmp(after, "exit") == 0) _exit(0);
  if (after && strcmp(after, "hang") == 0)
    for (;;) sleep(60);
  if (slow) {
    announce();
    sleep(1);
  }
  int rank, procs;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &procs);
  char name[MPI_MAX_PROCESSOR_NAME + 1];
  int len = 0;
  memset(name, 0, sizeof name);
  MPI_Get_processor_name(name, &len);
  char row[256];
  memset(row, 'Z', sizeof row);
  snprintf(row, sizeof row, "%5d/%5d(%11d) : %-32.32s : %5d\n", rank, procs, (int)MPI_Comm_c2f(comm), name,
           (int)getpid());
  MPI_Gather(row, 256, MPI_BYTE, NULL, 256, MPI_BYTE, 0, comm);
  /* It serves no command: a while after the gather it is gone, as a worker
   * that dies. */
  sleep(1);
  _exit(0);
}
