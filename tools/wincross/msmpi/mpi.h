/* The MPI interface the package uses, as MS-MPI's SDK header (v10) declares
 * it, for the Windows cross-build only.  On Windows the package compiles
 * against the SDK's own mpi.h (MSMPI_INC).
 *
 * The values, types and macros below are MS-MPI's: a program built here
 * passes msmpi.dll the handles, sizes and codes that one built with the real
 * SDK passes it.  Handles are ints whose top bits say their kind (0x44...
 * communicators, 0x4c... datatypes); only MPI_File is a pointer.  The
 * conversions to Fortran handles are casts, as there: msmpi.dll exports no
 * MPI_Comm_c2f, so a function of that name would be an import the Windows
 * loader refuses.
 *
 * Declare a function here only together with its line in msmpi.def, and only
 * when msmpi.dll exports it (exports.txt, MS-MPI's own export list): the
 * import library is made from msmpi.def, so a call of anything else fails
 * the cross-build's link, and the tests hold msmpi.def to exports.txt. */
#ifndef VELK_WINCROSS_MPI_H
#define VELK_WINCROSS_MPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every MS-MPI function is __stdcall, which x64 accepts and ignores: it
 * changes neither the calls nor the import names there. */
#ifndef MPIAPI
#if defined(_WIN32)
#define MPIAPI __stdcall
#else
#define MPIAPI
#endif
#endif

#define MPI_VERSION 2
#define MPI_SUBVERSION 0
#ifndef MSMPI_VER
#define MSMPI_VER 0x100
#endif

/* ---- types ---------------------------------------------------------------------- */
typedef int MPI_Comm;
typedef int MPI_Datatype;
typedef int MPI_Request;
typedef int MPI_Info;
typedef int MPI_Errhandler;
typedef int MPI_Group;
typedef int MPI_Op;
typedef int MPI_Win;
typedef int MPI_Message;
typedef struct ADIOI_FileD *MPI_File;
typedef int MPI_Fint;
#if defined(_WIN64)
typedef int64_t MPI_Aint;
#else
typedef int MPI_Aint;
#endif
typedef int64_t MPI_Offset;
typedef int64_t MPI_Count;

/* 20 bytes: two words of the library's, then the three the standard names. */
typedef struct MPI_Status {
  int internal[2];
  int MPI_SOURCE;
  int MPI_TAG;
  int MPI_ERROR;
} MPI_Status;

/* ---- handles ---------------------------------------------------------------------- */
#define MPI_COMM_NULL ((MPI_Comm)0x04000000)
#define MPI_COMM_WORLD ((MPI_Comm)0x44000000)
#define MPI_COMM_SELF ((MPI_Comm)0x44000001)

#define MPI_DATATYPE_NULL ((MPI_Datatype)0x0c000000)
#define MPI_CHAR ((MPI_Datatype)0x4c000101)
#define MPI_INT ((MPI_Datatype)0x4c000405)
#define MPI_BYTE ((MPI_Datatype)0x4c00010d)

#define MPI_REQUEST_NULL ((MPI_Request)0x2c000000)
#define MPI_INFO_NULL ((MPI_Info)0x1c000000)
#define MPI_ERRHANDLER_NULL ((MPI_Errhandler)0x14000000)
#define MPI_ERRORS_ARE_FATAL ((MPI_Errhandler)0x54000000)
#define MPI_ERRORS_RETURN ((MPI_Errhandler)0x54000001)

/* ---- error classes ------------------------------------------------------------------ */
#define MPI_SUCCESS 0
#define MPI_ERR_BUFFER 1
#define MPI_ERR_COUNT 2
#define MPI_ERR_TYPE 3
#define MPI_ERR_TAG 4
#define MPI_ERR_COMM 5
#define MPI_ERR_RANK 6
#define MPI_ERR_ROOT 7
#define MPI_ERR_GROUP 8
#define MPI_ERR_TRUNCATE 14
#define MPI_ERR_OTHER 15
#define MPI_ERR_INTERN 16
#define MPI_ERR_IN_STATUS 17
#define MPI_ERR_PENDING 18
#define MPI_ERR_REQUEST 19
#define MPI_ERR_SPAWN 42
#define MPI_ERR_LASTCODE 0x3fffffff

/* ---- other constants ------------------------------------------------------------------ */
#define MPI_ANY_SOURCE (-2)
#define MPI_PROC_NULL (-1)
#define MPI_ROOT (-3)
#define MPI_ANY_TAG (-1)
#define MPI_UNDEFINED (-32766)

#define MPI_MAX_PROCESSOR_NAME 128
#define MPI_MAX_ERROR_STRING 512

#define MPI_THREAD_SINGLE 0
#define MPI_THREAD_FUNNELED 1
#define MPI_THREAD_SERIALIZED 2
#define MPI_THREAD_MULTIPLE 3

#define MPI_BOTTOM ((void *)0)
#define MPI_IN_PLACE ((void *)(MPI_Aint)-1)
#define MPI_STATUS_IGNORE ((MPI_Status *)(MPI_Aint)1)
#define MPI_STATUSES_IGNORE ((MPI_Status *)(MPI_Aint)1)
#define MPI_ERRCODES_IGNORE ((int *)0)
#define MPI_ARGV_NULL ((char **)0)
#define MPI_ARGVS_NULL ((char ***)0)

/* ---- handle conversions: casts, no functions ------------------------------------------- */
#define MPI_Comm_c2f(comm) ((MPI_Fint)(comm))
#define MPI_Comm_f2c(comm) ((MPI_Comm)(comm))
#define MPI_Type_c2f(datatype) ((MPI_Fint)(datatype))
#define MPI_Type_f2c(datatype) ((MPI_Datatype)(datatype))
#define MPI_Request_c2f(request) ((MPI_Fint)(request))
#define MPI_Request_f2c(request) ((MPI_Request)(request))
#define MPI_Info_c2f(info) ((MPI_Fint)(info))
#define MPI_Info_f2c(info) ((MPI_Info)(info))
#define MPI_Errhandler_c2f(errhandler) ((MPI_Fint)(errhandler))
#define MPI_Errhandler_f2c(errhandler) ((MPI_Errhandler)(errhandler))
#define MPI_Group_c2f(group) ((MPI_Fint)(group))
#define MPI_Group_f2c(group) ((MPI_Group)(group))
#define MPI_Op_c2f(op) ((MPI_Fint)(op))
#define MPI_Op_f2c(op) ((MPI_Op)(op))
#define MPI_Win_c2f(win) ((MPI_Fint)(win))
#define MPI_Win_f2c(win) ((MPI_Win)(win))
#define PMPI_Comm_c2f(comm) ((MPI_Fint)(comm))
#define PMPI_Comm_f2c(comm) ((MPI_Comm)(comm))

/* ---- environment ------------------------------------------------------------------------ */
int MPIAPI MPI_Init(const int *argc, char ***argv);
int MPIAPI MPI_Init_thread(const int *argc, char ***argv, int required, int *provided);
int MPIAPI MPI_Query_thread(int *provided);
int MPIAPI MPI_Initialized(int *flag);
int MPIAPI MPI_Finalize(void);
int MPIAPI MPI_Abort(MPI_Comm comm, int errorcode);
int MPIAPI MPI_Get_version(int *version, int *subversion);
int MPIAPI MPI_Get_processor_name(char *name, int *resultlen);
int MPIAPI MPI_Error_string(int errorcode, char *string, int *resultlen);
int MPIAPI MPI_Error_class(int errorcode, int *errorclass);
double MPIAPI MPI_Wtime(void);

/* ---- communicators ------------------------------------------------------------------------ */
int MPIAPI MPI_Comm_size(MPI_Comm comm, int *size);
int MPIAPI MPI_Comm_rank(MPI_Comm comm, int *rank);
int MPIAPI MPI_Comm_remote_size(MPI_Comm comm, int *size);
int MPIAPI MPI_Comm_test_inter(MPI_Comm comm, int *flag);
int MPIAPI MPI_Comm_set_errhandler(MPI_Comm comm, MPI_Errhandler errhandler);
int MPIAPI MPI_Comm_free(MPI_Comm *comm);
int MPIAPI MPI_Comm_disconnect(MPI_Comm *comm);
int MPIAPI MPI_Comm_spawn(const char *command, char *argv[], int maxprocs, MPI_Info info, int root, MPI_Comm comm,
                          MPI_Comm *intercomm, int array_of_errcodes[]);
int MPIAPI MPI_Comm_get_parent(MPI_Comm *parent);
int MPIAPI MPI_Intercomm_merge(MPI_Comm intercomm, int high, MPI_Comm *newintracomm);
int MPIAPI MPI_Intercomm_create(MPI_Comm local_comm, int local_leader, MPI_Comm peer_comm, int remote_leader,
                                int tag, MPI_Comm *newintercomm);
int MPIAPI MPI_Comm_dup(MPI_Comm comm, MPI_Comm *newcomm);
int MPIAPI MPI_Comm_split(MPI_Comm comm, int color, int key, MPI_Comm *newcomm);

/* ---- point to point -------------------------------------------------------------------------- */
int MPIAPI MPI_Isend(const void *buf, int count, MPI_Datatype datatype, int dest, int tag, MPI_Comm comm,
                     MPI_Request *request);
int MPIAPI MPI_Irecv(void *buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
                     MPI_Request *request);
int MPIAPI MPI_Recv(void *buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
                    MPI_Status *status);
int MPIAPI MPI_Probe(int source, int tag, MPI_Comm comm, MPI_Status *status);
int MPIAPI MPI_Iprobe(int source, int tag, MPI_Comm comm, int *flag, MPI_Status *status);
int MPIAPI MPI_Test(MPI_Request *request, int *flag, MPI_Status *status);
int MPIAPI MPI_Testall(int count, MPI_Request array_of_requests[], int *flag, MPI_Status array_of_statuses[]);
int MPIAPI MPI_Testany(int count, MPI_Request array_of_requests[], int *index, int *flag, MPI_Status *status);
int MPIAPI MPI_Wait(MPI_Request *request, MPI_Status *status);
int MPIAPI MPI_Waitall(int count, MPI_Request array_of_requests[], MPI_Status array_of_statuses[]);
int MPIAPI MPI_Waitany(int count, MPI_Request array_of_requests[], int *index, MPI_Status *status);
int MPIAPI MPI_Cancel(MPI_Request *request);
int MPIAPI MPI_Request_free(MPI_Request *request);

/* ---- datatypes ------------------------------------------------------------------------------- */
int MPIAPI MPI_Get_address(const void *location, MPI_Aint *address);
int MPIAPI MPI_Type_create_hindexed(int count, const int array_of_blocklengths[],
                                    const MPI_Aint array_of_displacements[], MPI_Datatype oldtype,
                                    MPI_Datatype *newtype);
int MPIAPI MPI_Type_commit(MPI_Datatype *datatype);
int MPIAPI MPI_Type_free(MPI_Datatype *datatype);

/* ---- collectives ------------------------------------------------------------------------------ */
int MPIAPI MPI_Ibarrier(MPI_Comm comm, MPI_Request *request);
int MPIAPI MPI_Bcast(void *buffer, int count, MPI_Datatype datatype, int root, MPI_Comm comm);
int MPIAPI MPI_Ibcast(void *buffer, int count, MPI_Datatype datatype, int root, MPI_Comm comm,
                      MPI_Request *request);
int MPIAPI MPI_Gather(const void *sendbuf, int sendcount, MPI_Datatype sendtype, void *recvbuf, int recvcount,
                      MPI_Datatype recvtype, int root, MPI_Comm comm);
int MPIAPI MPI_Igather(const void *sendbuf, int sendcount, MPI_Datatype sendtype, void *recvbuf, int recvcount,
                       MPI_Datatype recvtype, int root, MPI_Comm comm, MPI_Request *request);

#ifdef __cplusplus
}
#endif

#endif
