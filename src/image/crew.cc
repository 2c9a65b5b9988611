/*
 * Hands pieces of work to long-lived threads through one slot per worker. The caller's give()
 * stores the piece and sets busy before it bumps the slot's ticket; serve() notices the new
 * ticket, runs work_ and clears busy, which wait() spins on. A slot holds one piece, so each
 * give() to a worker must be followed by a wait() before the next.
 */
#include "image/crew.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace {

// A worker looks for its next piece this long before it sleeps: the next
// job mostly comes sooner, and waking a thread costs tens of microseconds.
const auto SPIN_TIME = std::chrono::microseconds(500);
// The giver looks this many times at a worker's flag before it yields.
const int SPINS_BEFORE_YIELD = 64;

inline void pause() {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  __builtin_ia32_pause();
#endif
}

}  // namespace

Crew::Crew(unsigned workers, std::function<void(size_t)> work) : work_(std::move(work)) {
  for (unsigned w = 0; w < workers; ++w) {
    std::unique_ptr<Slot> slot(new Slot);
    Slot* s = slot.get();
    try {
      threads_.emplace_back([this, s] { serve(s); });
    } catch (const std::exception&) {
      // The failed worker's slot has not been pushed yet, so slots_ and threads_ keep the same
      // length and size() bounds the valid worker indexes.
      break;
    }
    slots_.push_back(std::move(slot));
  }
}

Crew::~Crew() {
  stop_.store(true, std::memory_order_release);
  for (std::unique_ptr<Slot>& s : slots_) {
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->ticket.fetch_add(1, std::memory_order_release);
    }
    s->wake.notify_one();
  }
  for (SpreadThread& t : threads_) t.join();
}

void Crew::give(size_t w, size_t piece) {
  Slot* s = slots_[w].get();
  s->piece = piece;
  s->busy.store(true, std::memory_order_relaxed);
  {
    // Bumping under the mutex keeps the change from falling between a worker's check of the ticket
    // and its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(s->mutex);
    s->ticket.fetch_add(1, std::memory_order_release);
  }
  s->wake.notify_one();
}

void Crew::wait(size_t w) {
  const Slot* s = slots_[w].get();
  for (int spin = 0; s->busy.load(std::memory_order_acquire); ++spin) {
    if (spin < SPINS_BEFORE_YIELD) {
      pause();
    } else {
      std::this_thread::yield();
    }
  }
}

void Crew::serve(Slot* s) {
  uint64_t seen = 0;
  for (;;) {
    uint64_t ticket = s->ticket.load(std::memory_order_acquire);
    const auto until = std::chrono::steady_clock::now() + SPIN_TIME;
    for (unsigned spin = 1; ticket == seen; ++spin) {
      if (spin % 256 == 0 && std::chrono::steady_clock::now() > until) break;
      pause();
      ticket = s->ticket.load(std::memory_order_acquire);
    }
    if (ticket == seen) {
      std::unique_lock<std::mutex> lock(s->mutex);
      s->wake.wait(lock, [&] { return s->ticket.load(std::memory_order_acquire) != seen; });
      ticket = s->ticket.load(std::memory_order_acquire);
    }
    if (stop_.load(std::memory_order_acquire)) return;
    seen = ticket;
    work_(s->piece);
    // The release pairs with wait()'s acquire, so the caller sees everything the piece wrote.
    s->busy.store(false, std::memory_order_release);
  }
}
