// Worker threads kept for a whole patch, woken for each job.
#ifndef VXMEND_IMAGE_PATCH_CREW_H_
#define VXMEND_IMAGE_PATCH_CREW_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/spread_thread.h"

// A job's share of the rewrites takes microseconds, less than starting a
// thread costs, so the workers stay for the run and wait between jobs:
// spinning a little, since the next job mostly comes at once, then asleep.
// What a worker does when woken is the caller's to decide, and to make
// safe however late the worker wakes: several wakes may come as one.
class Crew {
 public:
  // Starts up to `workers` threads that run work(w) when worker w is woken:
  // fewer where the system gives no more.
  Crew(unsigned workers, std::function<void(size_t)> work);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  size_t size() const { return threads_.size(); }
  void wake(size_t w);
  // The workers sleep at once instead of looking for a job: the next jobs
  // are the caller's alone, and workers looking for one would take
  // processors that other work may need. The next wake ends it.
  void rest() { resting_.store(true, std::memory_order_relaxed); }

 private:
  struct alignas(64) Slot {
    std::atomic<uint64_t> ticket{0};  // bumped at each wake
    std::mutex mutex;
    std::condition_variable wake;
  };

  void serve(size_t w);

  std::function<void(size_t)> work_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<SpreadThread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> resting_{false};
};

// A spin-wait's step: tells the processor so, where it can be told.
inline void spinPause() {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  __builtin_ia32_pause();
#endif
}

#endif  // VXMEND_IMAGE_PATCH_CREW_H_
