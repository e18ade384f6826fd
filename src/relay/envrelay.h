// The environment relay program: started under the MPI launcher, it hands the
// launcher's process-manager variables to the master over a pipe and waits
// there until the master has finalized.
#pragma once

#include <cstddef>

// Size of every block on the pipe, in both directions.
#define RELAY_BUF_SZ 8192

// Exit status of a relay that the launcher started on another host than the
// session's (it never opens the pipe, so nothing of that host is imported).
#define RELAY_OTHER_HOST 3
// What its report says (a launcher may not pass exit statuses on).
#define RELAY_OTHER_HOST_TEXT "put the session's host first in the hostfile"

// Title of every failure report of the relay.
#define RELAY_TITLE "Velk:envrelay"

// Adds the entries this relay hands over (by name prefix) to block; returns
// -1 when the environment cannot be read, 1 when the entries do not fit, 0 on
// success.  *used receives the bytes used.  Shared with the tests' driver.
int relay_build_block(char *block, size_t *used);

// Whether an environment entry is one the relay selects.
bool relay_selects(const char *entry);
