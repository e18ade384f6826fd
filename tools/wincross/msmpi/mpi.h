/* The MPI interface the package uses, for the Windows cross-build only.
 *
 * Written from the C bindings of the MPI standard (3.1): the prototypes are
 * the standard's, const-qualified send buffers included.  It stands in for
 * MS-MPI's SDK header, which does not exist on this machine; on Windows the
 * package compiles against the SDK's own mpi.h (MSMPI_INC) instead.
 *
 * So this header fixes only what the standard fixes.  Handles are plain
 * integers, as they are in MS-MPI: code that only compiles with pointer
 * handles (Open MPI's) fails here as it would there.  The values of the
 * constants are this file's own and mean nothing to msmpi.dll: programs
 * linked here prove that they compile and link, not that they run.
 *
 * Declare a function here only together with its line in msmpi.def, and only
 * when MS-MPI provides it: the import library is made from that list, so a
 * call of anything else fails the cross-build's link. */
#ifndef VELK_WINCROSS_MPI_H
#define VELK_WINCROSS_MPI_H

#ifdef __cplusplus
extern "C" {
#endif

#define MPI_VERSION 2
#define MPI_SUBVERSION 0

/* ---- handles -------------------------------------------------------------- */
typedef int MPI_Comm;
typedef int MPI_Datatype;
typedef int MPI_Request;
typedef int MPI_Info;
typedef int MPI_Errhandler;
typedef int MPI_Fint;

/* The standard names these three fields; the others are the library's. */
typedef struct MPI_Status {
  int internal_count_lo;
  int internal_count_hi_and_cancelled;
  int MPI_SOURCE;
  int MPI_TAG;
  int MPI_ERROR;
} MPI_Status;

#define MPI_COMM_NULL ((MPI_Comm)0x10000000)
#define MPI_COMM_WORLD ((MPI_Comm)0x10000001)
#define MPI_COMM_SELF ((MPI_Comm)0x10000002)

#define MPI_DATATYPE_NULL ((MPI_Datatype)0x20000000)
#define MPI_CHAR ((MPI_Datatype)0x20000001)
#define MPI_INT ((MPI_Datatype)0x20000002)
#define MPI_BYTE ((MPI_Datatype)0x20000003)

#define MPI_REQUEST_NULL ((MPI_Request)0x30000000)
#define MPI_INFO_NULL ((MPI_Info)0x40000000)
#define MPI_ERRHANDLER_NULL ((MPI_Errhandler)0x50000000)
#define MPI_ERRORS_ARE_FATAL ((MPI_Errhandler)0x50000001)
#define MPI_ERRORS_RETURN ((MPI_Errhandler)0x50000002)

/* ---- constants ---------------------------------------------------------------- */
#define MPI_SUCCESS 0
#define MPI_ERR_BUFFER 1
#define MPI_ERR_COUNT 2
#define MPI_ERR_TYPE 3
#define MPI_ERR_TAG 4
#define MPI_ERR_COMM 5
#define MPI_ERR_RANK 6
#define MPI_ERR_REQUEST 7
#define MPI_ERR_ROOT 8
#define MPI_ERR_TRUNCATE 14
#define MPI_ERR_OTHER 15
#define MPI_ERR_INTERN 16
#define MPI_ERR_IN_STATUS 17
#define MPI_ERR_PENDING 18
#define MPI_ERR_SPAWN 42
#define MPI_ERR_LASTCODE 0x3fffffff

#define MPI_ANY_SOURCE (-2)
#define MPI_PROC_NULL (-1)
#define MPI_ROOT (-3)
#define MPI_ANY_TAG (-1)
#define MPI_UNDEFINED (-32766)

#define MPI_MAX_PROCESSOR_NAME 128
#define MPI_MAX_ERROR_STRING 512

/* The standard orders the thread levels; the values are ours. */
#define MPI_THREAD_SINGLE 0
#define MPI_THREAD_FUNNELED 1
#define MPI_THREAD_SERIALIZED 2
#define MPI_THREAD_MULTIPLE 3

#define MPI_STATUS_IGNORE ((MPI_Status *)1)
#define MPI_STATUSES_IGNORE ((MPI_Status *)1)
#define MPI_ERRCODES_IGNORE ((int *)0)
#define MPI_ARGV_NULL ((char **)0)

/* ---- environment ------------------------------------------------------------- */
int MPI_Init(int *argc, char ***argv);
int MPI_Init_thread(int *argc, char ***argv, int required, int *provided);
int MPI_Query_thread(int *provided);
int MPI_Initialized(int *flag);
int MPI_Finalize(void);
int MPI_Abort(MPI_Comm comm, int errorcode);
int MPI_Get_version(int *version, int *subversion);
int MPI_Get_processor_name(char *name, int *resultlen);
int MPI_Error_string(int errorcode, char *string, int *resultlen);
int MPI_Error_class(int errorcode, int *errorclass);

/* ---- communicators ------------------------------------------------------------ */
int MPI_Comm_size(MPI_Comm comm, int *size);
int MPI_Comm_rank(MPI_Comm comm, int *rank);
int MPI_Comm_set_errhandler(MPI_Comm comm, MPI_Errhandler errhandler);
int MPI_Comm_free(MPI_Comm *comm);
int MPI_Comm_disconnect(MPI_Comm *comm);
MPI_Fint MPI_Comm_c2f(MPI_Comm comm);
int MPI_Comm_spawn(const char *command, char *argv[], int maxprocs, MPI_Info info, int root, MPI_Comm comm,
                   MPI_Comm *intercomm, int array_of_errcodes[]);
int MPI_Comm_get_parent(MPI_Comm *parent);
int MPI_Intercomm_merge(MPI_Comm intercomm, int high, MPI_Comm *newintracomm);

/* ---- point to point ------------------------------------------------------------ */
int MPI_Isend(const void *buf, int count, MPI_Datatype datatype, int dest, int tag, MPI_Comm comm,
              MPI_Request *request);
int MPI_Irecv(void *buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
              MPI_Request *request);
int MPI_Recv(void *buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
             MPI_Status *status);
int MPI_Probe(int source, int tag, MPI_Comm comm, MPI_Status *status);
int MPI_Iprobe(int source, int tag, MPI_Comm comm, int *flag, MPI_Status *status);
int MPI_Test(MPI_Request *request, int *flag, MPI_Status *status);
int MPI_Testall(int count, MPI_Request array_of_requests[], int *flag, MPI_Status array_of_statuses[]);
int MPI_Waitall(int count, MPI_Request array_of_requests[], MPI_Status array_of_statuses[]);
int MPI_Cancel(MPI_Request *request);
int MPI_Request_free(MPI_Request *request);

/* ---- collectives --------------------------------------------------------------- */
int MPI_Ibarrier(MPI_Comm comm, MPI_Request *request);
int MPI_Bcast(void *buffer, int count, MPI_Datatype datatype, int root, MPI_Comm comm);
int MPI_Ibcast(void *buffer, int count, MPI_Datatype datatype, int root, MPI_Comm comm, MPI_Request *request);
int MPI_Gather(const void *sendbuf, int sendcount, MPI_Datatype sendtype, void *recvbuf, int recvcount,
               MPI_Datatype recvtype, int root, MPI_Comm comm);
int MPI_Igather(const void *sendbuf, int sendcount, MPI_Datatype sendtype, void *recvbuf, int recvcount,
                MPI_Datatype recvtype, int root, MPI_Comm comm, MPI_Request *request);

#ifdef __cplusplus
}
#endif

#endif
