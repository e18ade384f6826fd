/* A stand-in master for driving one spawned worker with headers the real
 * master never sends.  It speaks as the package's own master: it announces
 * itself at the spawn (the spawn script's OWN argument), and the worker then
 * takes part in nonblocking collectives.  Usage:
 *   fake_master SPAWN_SCRIPT R_HOME WORKER REQUEST_FILE RESULT_FILE
 * It sends headers with unknown command codes (some announcing payloads that
 * must not be read), then a CMD_CALL with the serialized request from
 * REQUEST_FILE, writes the worker's serialized answer to RESULT_FILE, and
 * finally sends CMD_FINALIZE.  With FAKE_MASTER_IDLE_MS set it idles that
 * long before the call and prints how long the call took.  With
 * FAKE_MASTER_STOP_MS set it then makes the call again while the worker,
 * already waiting for it, is stopped (SIGSTOP) for that long, and prints how
 * long the answer took after the worker was let go. */
#include <mpi.h>
#include <signal.h>
#include <time.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void check(int rc, const char *what) {
  if (rc != MPI_SUCCESS) { fprintf(stderr, "fake_master: %s failed\n", what); exit(2); }
}

/* The system's collectives after start-up are nonblocking on both sides, and
 * MPI never matches a blocking collective with a nonblocking one. */
static int bcast(void *buf, int n, MPI_Datatype t, MPI_Comm comm) {
  MPI_Request r;
  int rc = MPI_Ibcast(buf, n, t, 0, comm, &r);
  return rc != MPI_SUCCESS ? rc : MPI_Wait(&r, MPI_STATUS_IGNORE);
}

static void pause_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

/* The answer of a call: the gathered reply headers, then the result. */
static int answer(MPI_Comm comm, unsigned char *res) {
  int replies[10], zero[5] = {0, 0, 0, 0, 0};
  MPI_Request gr;
  check(MPI_Igather(zero, 5, MPI_INT, replies, 5, MPI_INT, 0, comm, &gr), "gather replies");
  check(MPI_Wait(&gr, MPI_STATUS_IGNORE), "gather wait");
  int rlen = replies[5 + 3];
  check(MPI_Recv(res, rlen, MPI_CHAR, 1, 1, comm, MPI_STATUS_IGNORE), "recv result");
  return rlen;
}

static int call(MPI_Comm comm, unsigned char *req, int len, unsigned char *res) {
  int head[5] = {2, 0, 0, len, 0};
  check(bcast(head, 5, MPI_INT, comm), "bcast call");
  check(bcast(req, len, MPI_CHAR, comm), "bcast request");
  return answer(comm, res);
}

int main(int argc, char **argv) {
  if (argc != 6) { fprintf(stderr, "usage\n"); return 2; }
  MPI_Init(NULL, NULL);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  MPI_Comm inter, comm;
  char spin[] = "200", maxsleep[] = "1000", own[] = "1";
  char *args[] = {argv[2], argv[3], spin, maxsleep, own, NULL};
  check(MPI_Comm_spawn(argv[1], args, 1, MPI_INFO_NULL, 0, MPI_COMM_SELF, &inter, MPI_ERRCODES_IGNORE), "spawn");
  check(MPI_Intercomm_merge(inter, 0, &comm), "merge");
  MPI_Comm_set_errhandler(comm, MPI_ERRORS_RETURN);
  /* The process table: one 256-byte text row per rank, printed with "%s".
   * Only the row's text is ours to send; the rest of the buffer is junk. */
  char rows[2 * 256], mine[256], name[MPI_MAX_PROCESSOR_NAME + 1];
  int name_len = 0;
  memset(name, 0, sizeof name);
  MPI_Get_processor_name(name, &name_len);
  memset(mine, 'J', sizeof mine);
  snprintf(mine, sizeof mine, "%5d/%5d(%11d) : %-32.32s : %5d\n", 0, 2, (int)MPI_Comm_c2f(comm), name, (int)getpid());
  memset(rows, 0, sizeof rows);
  check(MPI_Gather(mine, 256, MPI_BYTE, rows, 256, MPI_BYTE, 0, comm), "gather");
  printf("%5s/%5s(%11s) : %-32.32s : %5s\n", "rank", "procs", "f.comm", "processor_name", "pid");
  for (int i = 0; i < 2; i++) printf("%s", rows + 256 * i);
  long long worker_pid = 0;
  const char *last = strrchr(rows + 256, ':');
  if (last) worker_pid = atoll(last + 1);

  int unknown[][5] = {{0, 0, 0, 5, 0}, {6, 0, 0, 7, 1}, {7, 0, 0, 0, 0}, {-1, 0, 0, 3, 0}};
  for (int i = 0; i < 4; i++) check(bcast(unknown[i], 5, MPI_INT, comm), "bcast unknown");

  FILE *f = fopen(argv[4], "rb");
  if (!f) return 2;
  static unsigned char req[1 << 20];
  int len = (int)fread(req, 1, sizeof req, f);
  fclose(f);
  const char *idle = getenv("FAKE_MASTER_IDLE_MS");
  if (idle) pause_ms(atol(idle));
  double t0 = MPI_Wtime();
  static unsigned char res[1 << 20];
  int rlen = call(comm, req, len, res);
  if (idle) printf("call after idle took %.1f ms\n", 1000 * (MPI_Wtime() - t0));
  const char *stop = getenv("FAKE_MASTER_STOP_MS");
  if (stop && worker_pid > 0) {
    /* The worker has answered and waits for the next command: stopped in
     * that wait, it finds the command there when it runs again, with its
     * wait long past the point where it would block. */
    pause_ms(5);
    kill((pid_t)worker_pid, SIGSTOP);
    pause_ms(5);
    int head[5] = {2, 0, 0, len, 0};
    MPI_Request r[2];
    check(MPI_Ibcast(head, 5, MPI_INT, 0, comm, &r[0]), "bcast call");
    check(MPI_Ibcast(req, len, MPI_CHAR, 0, comm, &r[1]), "bcast request");
    for (int i = 0; i < atol(stop); i++) {
      int done;
      MPI_Testall(2, r, &done, MPI_STATUSES_IGNORE);
      pause_ms(1);
    }
    kill((pid_t)worker_pid, SIGCONT);
    double t1 = MPI_Wtime();
    check(MPI_Waitall(2, r, MPI_STATUSES_IGNORE), "bcast wait");
    rlen = answer(comm, res);
    printf("answer after stop took %.1f ms\n", 1000 * (MPI_Wtime() - t1));
  }
  f = fopen(argv[5], "wb");
  fwrite(res, 1, (size_t)rlen, f);
  fclose(f);

  int fin[5] = {8, 0, 0, 0, 0};
  check(bcast(fin, 5, MPI_INT, comm), "bcast finalize");
  printf("sent finalize\n");
  fflush(stdout);
  return 0;  /* no MPI_Finalize: the test watches the worker leave on its own */
}
