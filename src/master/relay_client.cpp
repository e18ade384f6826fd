// Environment relay client.  Until the relay lands, MPI starts as a
// singleton or inside the launcher's job, so there is nothing to import.
#include "master.h"

int import_mpi_environment() { return 0; }

void relay_notice() {}
