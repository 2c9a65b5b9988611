// Worker threads kept for a whole patch, each given one piece of a job at
// a time.
#ifndef VXMEND_IMAGE_CREW_H_
#define VXMEND_IMAGE_CREW_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "io/spread_thread.h"

// A job's share of the rewrites takes microseconds, less than starting a
// thread costs, so the workers stay for the run and wait between jobs:
// spinning a little, since the next job mostly comes at once, then asleep.
class Crew {
 public:
  // Starts up to `workers` threads that run work(piece) for each piece
  // given them: fewer where the system gives no more.
  Crew(unsigned workers, std::function<void(size_t)> work);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  size_t size() const { return threads_.size(); }
  // Worker w runs work(piece); it must be done with its last piece (wait).
  void give(size_t w, size_t piece);
  // Until worker w is done with the piece it was given.
  void wait(size_t w);

 private:
  struct alignas(64) Slot {
    std::atomic<uint64_t> ticket{0};  // bumped for each piece given
    std::atomic<bool> busy{false};
    size_t piece = 0;
    std::mutex mutex;
    std::condition_variable wake;
  };

  void serve(Slot* slot);

  std::function<void(size_t)> work_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<SpreadThread> threads_;
  std::atomic<bool> stop_{false};
};

#endif  // VXMEND_IMAGE_CREW_H_
