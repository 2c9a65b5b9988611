#include "image/patch/crew.h"

#include <chrono>
#include <exception>
#include <utility>

namespace {

// A worker looks for its next wake this long before it sleeps: the next
// job mostly comes sooner, and waking a sleeping thread costs the caller a
// system call, 10 us and more on a virtual machine. With 0.1 ms, the wakes
// of a job's 14 workers outlasted the look, so that every job found them
// asleep: a 256 MiB image of patterns end to end took twice as long, and
// more processor time.
const auto SPIN_TIME = std::chrono::milliseconds(1);

}  // namespace

Crew::Crew(unsigned workers, std::function<void(size_t)> work) : work_(std::move(work)) {
  for (unsigned w = 0; w < workers; ++w) slots_.emplace_back(new Slot);
  for (size_t w = 0; w < slots_.size(); ++w) {
    try {
      threads_.emplace_back([this, w] { serve(w); });
    } catch (const std::exception&) {
      break;
    }
  }
}

Crew::~Crew() {
  stop_.store(true, std::memory_order_release);
  for (size_t w = 0; w < threads_.size(); ++w) wake(w);
  for (SpreadThread& t : threads_) t.join();
}

void Crew::wake(size_t w) {
  resting_.store(false, std::memory_order_relaxed);
  Slot* s = slots_[w].get();
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->ticket.fetch_add(1, std::memory_order_release);
  }
  s->wake.notify_one();
}

void Crew::serve(size_t w) {
  Slot* s = slots_[w].get();
  uint64_t seen = 0;
  for (;;) {
    uint64_t ticket = s->ticket.load(std::memory_order_acquire);
    const auto until = std::chrono::steady_clock::now() + SPIN_TIME;
    for (unsigned spin = 1; ticket == seen; ++spin) {
      if (spin % 256 == 0 &&
          (resting_.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() > until)) {
        break;
      }
      spinPause();
      ticket = s->ticket.load(std::memory_order_acquire);
    }
    if (ticket == seen) {
      std::unique_lock<std::mutex> lock(s->mutex);
      s->wake.wait(lock, [&] { return s->ticket.load(std::memory_order_acquire) != seen; });
      ticket = s->ticket.load(std::memory_order_acquire);
    }
    if (stop_.load(std::memory_order_acquire)) return;
    seen = ticket;
    work_(w);
  }
}
