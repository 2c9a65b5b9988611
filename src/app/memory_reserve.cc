#include "app/memory_reserve.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Enough for the exception and the few small allocations of the handler
// that catches it, and large enough that the system maps it apart from
// the heap: freed, it gives its whole address space back for the heap to
// grow into.
const size_t RESERVE_SIZE = 256 * 1024;

std::atomic<void*> reserve{nullptr};

// The last resort, in static storage: it is used when nothing can be had.
std::mutex lastResortMutex;
FILE* lastResortStream = nullptr;
char lastResortText[256];
int lastResortExit = 0;

// Called by operator new when an allocation fails: the first time the
// reserve goes back and the allocation is tried again; with no reserve
// left, the allocation fails with std::bad_alloc, for which the freed
// memory leaves room. Where not even the exception would find room, the
// run ends with its last resort.
void spendReserve() {
  void* held = reserve.exchange(nullptr);
  if (held) {
    free(held);
    return;
  }
  if (void* room = malloc(1024)) {
    free(room);
    throw std::bad_alloc();
  }
  std::lock_guard<std::mutex> hold(lastResortMutex);
  if (lastResortStream) fputs(lastResortText, lastResortStream);
  fflush(nullptr);
  _Exit(lastResortExit);
}

}  // namespace

// Taken before main, while memory is surest to be there.
const bool ARMED_AT_START = (armMemoryReserve(), true);

void armMemoryReserve() {
  if (!reserve.load()) {
    void* fresh = malloc(RESERVE_SIZE);
    void* none = nullptr;
    if (fresh && !reserve.compare_exchange_strong(none, fresh)) free(fresh);
  }
  std::set_new_handler(spendReserve);
}

void setLastResort(FILE* to, const char* text, int exitCode) {
  std::lock_guard<std::mutex> hold(lastResortMutex);
  lastResortStream = to;
  snprintf(lastResortText, sizeof lastResortText, "%s", text);
  lastResortExit = exitCode;
}
