/*
 * Asks the system for the process's affinity mask and counts its bits, falling back on the
 * standard library's count where that query fails or does not exist.
 */
#include "platform/usable_cores.h"

#include <thread>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

unsigned usableCores() {
#if defined(_WIN32)
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    // Each step clears the lowest set bit: 1011 becomes 1010, 1000, then 0, giving 3.
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
#elif defined(__linux__)
  // The set is sized for machines of more than CPU_SETSIZE processors too.
  for (int size = 1024; size <= (1 << 20); size *= 4) {
    cpu_set_t* set = CPU_ALLOC(static_cast<size_t>(size));
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(static_cast<size_t>(size));
    // Fails when the kernel's mask is larger than the set, hence the retry at four times the size.
    const bool got = sched_getaffinity(0, bytes, set) == 0;
    const int n = got ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got) return n > 0 ? static_cast<unsigned>(n) : 1;
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}
