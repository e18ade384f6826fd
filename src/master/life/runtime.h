// Whether the MPI runtime under this session (the daemon that serves its
// process management) is still there.
#pragma once

// Asks to be told when the connection to the daemon is lost, in place of
// Open MPI's default reaction, which ends this process.  Call once, right
// after MPI is initialized; a no-op where that cannot be asked (MPICH, an
// Open MPI built without an external PMIx).
void runtime_watch_install();

// True once the daemon is gone; *why (when given) then gets a sentence
// fragment that names it, for an error message.
bool runtime_lost(const char **why);
