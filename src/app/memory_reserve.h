// A little memory held back for the moment the rest runs out, so that the
// std::bad_alloc of a failed allocation can itself be allocated and the
// step that ran out ends with its stage's error, never an abort. Throwing
// needs memory: where the system has none left (and the runtime's own
// emergency store is empty, as under a tight address-space limit), the
// throw would end the process in std::terminate.
//
// Work done beside the run's own thread belongs to a step of the run: out
// of memory there gives the work up with a std::bad_alloc on that thread,
// whatever the reserve holds, and the work's step takes it up; never does
// a thread beside end the run with the code of the step the run's own
// thread is in.
#ifndef VXMEND_APP_MEMORY_RESERVE_H_
#define VXMEND_APP_MEMORY_RESERVE_H_

#include <cstdio>

#include "app/exit_code.h"

// What ends the run where an allocation fails with no reserve left, so that
// not even an exception can be made: text is written to `to`, and the
// process ends with exitCode, as a kill would end it (a save in progress
// leaves the image old or new).
struct LastResort {
  FILE* to = nullptr;
  char text[256] = {};
  ExitCode exitCode = ExitCode::OK;
};

// Puts the reserve back in place if it was spent, and makes every failed
// allocation spend it before giving up. Safe to call again at any time.
void armMemoryReserve();

// The run's own thread's last resort, set by each step before it runs; the
// thread that sets it is the run's.
void setLastResort(FILE* to, const char* text, ExitCode exitCode);

// The last resort of the thread that calls it, one beside the run's: that
// of the step its work belongs to, for where not even the exception that
// gives the work up can be made.
void setThreadLastResort(const LastResort& resort);

// What tells whether the system still has room for an exception: by
// default a small allocation, given back at once. Tests put their own in
// place, to have one thread's memory run out entirely.
void setRoomProbe(bool (*probe)());

#endif  // VXMEND_APP_MEMORY_RESERVE_H_
