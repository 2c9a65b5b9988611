/*
 * Runs a function on a thread of its own, which is joined at the latest when its object is
 * destroyed or assigned over. On Linux the thread is started away from the processor its creator
 * is running on, then allowed back on all the creator's processors before the work begins.
 * Elsewhere the calls pass straight to the thread member.
 */
#include "platform/spread_thread.h"

#include <memory>
#include <system_error>
#include <utility>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>

namespace {

struct Start {
  std::function<void()> work;
  cpu_set_t processors;  // where the thread may run once started
  bool widen = false;
};

// Takes over the Start that the constructor released, so it is freed when the work returns.
void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (start->widen) sched_setaffinity(0, sizeof start->processors, &start->processors);
  start->work();
  return nullptr;
}

}  // namespace

SpreadThread::SpreadThread(std::function<void()> work) {
  std::unique_ptr<Start> start(new Start);
  start->work = std::move(work);
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr)) throw std::system_error(e, std::generic_category());
  if (sched_getaffinity(0, sizeof start->processors, &start->processors) == 0 &&
      CPU_COUNT(&start->processors) > 1) {
    cpu_set_t away = start->processors;
    const int here = sched_getcpu();
    // With more than one processor allowed, taking this one out leaves at least one to start on.
    if (here >= 0 && here < CPU_SETSIZE && CPU_ISSET(here, &away)) CPU_CLR(here, &away);
    // If the narrower set is refused, the thread starts without it and has nothing to widen.
    start->widen = pthread_attr_setaffinity_np(&attr, sizeof away, &away) == 0;
  }
  const int e = pthread_create(&thread_, &attr, run, start.get());
  pthread_attr_destroy(&attr);
  if (e != 0) throw std::system_error(e, std::generic_category());
  start.release();  // the thread's now
  started_ = true;
}

SpreadThread::SpreadThread(SpreadThread&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

SpreadThread& SpreadThread::operator=(SpreadThread&& other) noexcept {
  if (this != &other) {
    // The old thread must end first: overwriting its handle would leave it impossible to join.
    if (started_) join();
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

SpreadThread::~SpreadThread() {
  if (started_) join();
}

bool SpreadThread::joinable() const { return started_; }

void SpreadThread::join() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

#else

SpreadThread::SpreadThread(std::function<void()> work) : thread_(std::move(work)) {}
SpreadThread::SpreadThread(SpreadThread&& other) noexcept = default;
SpreadThread& SpreadThread::operator=(SpreadThread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}
SpreadThread::~SpreadThread() {
  if (thread_.joinable()) thread_.join();
}
bool SpreadThread::joinable() const { return thread_.joinable(); }
void SpreadThread::join() {
  if (thread_.joinable()) thread_.join();
}

#endif
