#include "app/memory_reserve.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Enough for the exception and the few small allocations of the handler
// that catches it; small enough to come from the heap itself, where a
// freed block serves the next small request at once.
const size_t RESERVE_SIZE = 64 * 1024;

std::atomic<void*> reserve{nullptr};

// Called by operator new when an allocation fails: the first time the
// reserve goes back and the allocation is tried again; with no reserve
// left, the allocation fails with std::bad_alloc, which the freed memory
// can then hold.
void spendReserve() {
  void* held = reserve.exchange(nullptr);
  if (!held) throw std::bad_alloc();
  free(held);
}

}  // namespace

void armMemoryReserve() {
  if (!reserve.load()) {
    void* fresh = malloc(RESERVE_SIZE);
    void* none = nullptr;
    if (fresh && !reserve.compare_exchange_strong(none, fresh)) free(fresh);
  }
  std::set_new_handler(spendReserve);
}
