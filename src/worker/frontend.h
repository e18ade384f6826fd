// What the worker program sets in R as R's own front ends do: whether the
// session is interactive and whether it echoes.  R declares the two in
// Rinterface.h, as plain extern.  On Windows they are data of R.dll, which a
// program reaches only through their import pointers: declared as imports
// here, as R's headers declare the data a package may use (LibExtern), and
// not left to the linker's patching of plain references (auto-import).
#ifndef VELK_WORKER_FRONTEND_H
#define VELK_WORKER_FRONTEND_H

#ifdef _WIN32
#include <R_ext/Boolean.h>
extern "C" {
extern __declspec(dllimport) Rboolean R_Interactive;
extern __declspec(dllimport) Rboolean R_NoEcho;
}
#else
#define R_INTERFACE_PTRS 1
#include <Rinterface.h>
#endif

#endif
