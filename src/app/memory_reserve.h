// A little memory held back for the moment the rest runs out, so that the
// std::bad_alloc of a failed allocation can itself be allocated and the
// step that ran out ends with its stage's error, never an abort. Throwing
// needs memory: where the system has none left (and the runtime's own
// emergency store is empty, as under a tight address-space limit), the
// throw would end the process in std::terminate.
#ifndef VXMEND_APP_MEMORY_RESERVE_H_
#define VXMEND_APP_MEMORY_RESERVE_H_

#include <cstdio>

// Puts the reserve back in place if it was spent, and makes every failed
// allocation spend it before giving up. Safe to call again at any time.
void armMemoryReserve();

// What ends the run where an allocation fails with no reserve left, so
// that not even an exception can be made: text is written to to, and the
// process ends with exitCode, as a kill would end it (a save in progress
// leaves the image old or new). Set by each step before it runs.
void setLastResort(FILE* to, const char* text, int exitCode);

#endif  // VXMEND_APP_MEMORY_RESERVE_H_
