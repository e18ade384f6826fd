/* A stand-in master that knows only the original command codes and enters
 * every collective blocking (MPI_Bcast, MPI_Gather), as a master written
 * from the protocol's first description would.  Usage:
 *   blocking_master SPAWN_SCRIPT R_HOME WORKER REQUEST_FILE RESULT_PREFIX HEADER...
 * It spawns one worker through the package's spawn script with R's home and
 * the worker program only (it does not announce itself), takes part in the
 * process table, and then for each HEADER ("cmd,aux,chunks,rest,flag")
 * broadcasts that header alone (no payload follows, whatever it announces)
 * and sends a CMD_CALL with the serialized request from REQUEST_FILE; the
 * answer to the call after header i is written to RESULT_PREFIX<i>.  With
 * SPAWN_SCRIPT "-" it spawns nothing: the worker is rank 1 of the world a
 * launcher started beside it (mpirun -n 1 blocking_master - ... : -n 1
 * VelkWorker64), and R_HOME and WORKER are not used.  Then it
 * sends CMD_FINALIZE, finalizes MPI with the worker and prints "finalized".
 * A step that takes longer than 20 s ends it with status 3 and a line that
 * names the header after which the worker stopped answering. */
#include <mpi.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile int current = -1;

static void too_long(int sig) {
  (void)sig;
  char line[96];
  int n = snprintf(line, sizeof line, "blocking_master: no answer after header %d\n", current);
  if (write(2, line, (size_t)n) < 0) _exit(4);
  _exit(3);
}

static void check(int rc, const char *what) {
  if (rc != MPI_SUCCESS) {
    fprintf(stderr, "blocking_master: %s failed\n", what);
    exit(2);
  }
}

static int call(MPI_Comm comm, unsigned char *req, int len, unsigned char *res, int room) {
  int head[5] = {2, 0, 0, len, 0};
  check(MPI_Bcast(head, 5, MPI_INT, 0, comm), "bcast call");
  check(MPI_Bcast(req, len, MPI_CHAR, 0, comm), "bcast request");
  int replies[10], zero[5] = {0, 0, 0, 0, 0};
  check(MPI_Gather(zero, 5, MPI_INT, replies, 5, MPI_INT, 0, comm), "gather replies");
  int rlen = replies[5 + 3];
  if (replies[5] != 2 || replies[5 + 2] != 0 || rlen <= 0 || rlen > room) {
    fprintf(stderr, "blocking_master: reply header %d,%d,%d,%d,%d\n", replies[5], replies[6], replies[7],
            replies[8], replies[9]);
    exit(2);
  }
  check(MPI_Recv(res, rlen, MPI_CHAR, 1, 1, comm, MPI_STATUS_IGNORE), "recv result");
  return rlen;
}

int main(int argc, char **argv) {
  if (argc < 7) {
    fprintf(stderr, "usage\n");
    return 2;
  }
  signal(SIGALRM, too_long);
  alarm(60); /* the spawn and the worker's R start */
  MPI_Init(NULL, NULL);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  MPI_Comm inter, comm = MPI_COMM_WORLD;
  if (strcmp(argv[1], "-") != 0) {
    char *args[] = {argv[2], argv[3], NULL};
    check(MPI_Comm_spawn(argv[1], args, 1, MPI_INFO_NULL, 0, MPI_COMM_SELF, &inter, MPI_ERRCODES_IGNORE), "spawn");
    check(MPI_Intercomm_merge(inter, 0, &comm), "merge");
    MPI_Comm_set_errhandler(comm, MPI_ERRORS_RETURN);
  }
  int procs = 0;
  MPI_Comm_size(comm, &procs);
  if (procs != 2) {
    fprintf(stderr, "blocking_master: %d processes, not 2\n", procs);
    return 2;
  }
  char rows[2 * 256], mine[256], name[MPI_MAX_PROCESSOR_NAME + 1];
  int name_len = 0;
  memset(name, 0, sizeof name);
  MPI_Get_processor_name(name, &name_len);
  memset(mine, 0, sizeof mine);
  snprintf(mine, sizeof mine, "%5d/%5d(%11d) : %-32.32s : %5d\n", 0, 2, (int)MPI_Comm_c2f(comm), name, (int)getpid());
  check(MPI_Gather(mine, 256, MPI_BYTE, rows, 256, MPI_BYTE, 0, comm), "gather table");

  FILE *f = fopen(argv[4], "rb");
  if (!f) return 2;
  static unsigned char req[1 << 16], res[1 << 16];
  int len = (int)fread(req, 1, sizeof req, f);
  fclose(f);
  for (int i = 6; i < argc; i++) {
    current = i - 6;
    alarm(20);
    int h[5];
    if (sscanf(argv[i], "%d,%d,%d,%d,%d", &h[0], &h[1], &h[2], &h[3], &h[4]) != 5) return 2;
    check(MPI_Bcast(h, 5, MPI_INT, 0, comm), "bcast header");
    int rlen = call(comm, req, len, res, (int)sizeof res);
    char path[4096];
    snprintf(path, sizeof path, "%s%d", argv[5], current);
    f = fopen(path, "wb");
    if (!f) return 2;
    fwrite(res, 1, (size_t)rlen, f);
    fclose(f);
  }
  current = argc - 6;
  alarm(20);
  int fin[5] = {8, 0, 0, 0, 0};
  check(MPI_Bcast(fin, 5, MPI_INT, 0, comm), "bcast finalize");
  MPI_Finalize();
  printf("finalized\n");
  return 0;
}
