#include "app/memory_reserve.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace {

// Enough for the exception and the few small allocations of the handler
// that catches it, and large enough that the system maps it apart from
// the heap: freed, it gives its whole address space back for the heap to
// grow into.
const size_t RESERVE_SIZE = 256 * 1024;

std::atomic<void*> reserve{nullptr};

// The last resort, in static storage: it is used when nothing can be had.
std::mutex lastResortMutex;
LastResort runResort;
std::thread::id runThread;

// A thread beside the run's: its own last resort, and whether it ran out.
thread_local bool ownResort = false;
thread_local LastResort threadResort;
thread_local bool threadRanOut = false;

std::terminate_handler previousTerminate = nullptr;

bool roomForAnException() {
  void* room = malloc(1024);
  free(room);
  return room != nullptr;
}

std::atomic<bool (*)()> roomProbe{roomForAnException};

[[noreturn]] void endWith(const LastResort& resort) {
  if (resort.to) fputs(resort.text, resort.to);
  fflush(nullptr);
  _Exit(static_cast<int>(resort.exitCode));
}

// A thread beside the run's that ran out of memory and could not even make
// the exception that gives its work up ends the run with its work's step.
[[noreturn]] void terminateOutOfMemory() {
  if (threadRanOut) {
    if (ownResort) endWith(threadResort);
    std::lock_guard<std::mutex> hold(lastResortMutex);
    endWith(runResort);
  }
  if (previousTerminate) previousTerminate();
  abort();
}

// Called by operator new when an allocation fails: the first time the
// reserve goes back and the allocation is tried again; with no reserve
// left, the allocation fails with std::bad_alloc, for which the freed
// memory leaves room. On a thread beside the run's the work is given up
// so, whatever is left: the runtime keeps an emergency store for the
// exception. Where not even the exception would find room on the run's
// own thread, the run ends with its last resort.
void spendReserve() {
  void* held = reserve.exchange(nullptr);
  if (held) {
    free(held);
    return;
  }
  bool besideTheRun;
  {
    std::lock_guard<std::mutex> hold(lastResortMutex);
    besideTheRun = ownResort || std::this_thread::get_id() != runThread;
  }
  if (besideTheRun) {
    threadRanOut = true;
    throw std::bad_alloc();
  }
  if (roomProbe.load()()) throw std::bad_alloc();
  std::lock_guard<std::mutex> hold(lastResortMutex);
  endWith(runResort);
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
  std::lock_guard<std::mutex> hold(lastResortMutex);
  if (std::get_terminate() != terminateOutOfMemory) {
    previousTerminate = std::set_terminate(terminateOutOfMemory);
  }
  if (runThread == std::thread::id()) runThread = std::this_thread::get_id();
}

void setLastResort(FILE* to, const char* text, ExitCode exitCode) {
  std::lock_guard<std::mutex> hold(lastResortMutex);
  runResort.to = to;
  snprintf(runResort.text, sizeof runResort.text, "%s", text);
  runResort.exitCode = exitCode;
  runThread = std::this_thread::get_id();
}

void setRoomProbe(bool (*probe)()) { roomProbe = probe ? probe : roomForAnException; }

void setThreadLastResort(const LastResort& resort) {
  threadResort = resort;
  ownResort = true;
}
