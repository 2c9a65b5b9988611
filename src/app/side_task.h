// Work done beside the run's own, on a thread of its own.
#ifndef VXMEND_APP_SIDE_TASK_H_
#define VXMEND_APP_SIDE_TASK_H_

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "app/memory_reserve.h"
#include "platform/spread_thread.h"

// Whether the calling thread is a side task's own.
inline thread_local bool onSideTaskThread = false;

// One piece of work, started on a thread where asked and where one can be
// started, else done at once on the caller's. Either way its outcome is
// taken at wait(): what the work threw (out of memory) is thrown there, so
// that it ends the run's step the work belongs to, as it would have had the
// work been done in that step. The work must not touch what the caller
// touches until wait() returns. On a thread of its own, the work ends the
// run, where not even its exception can be made, with the last resort of
// the step it belongs to. The work returns a T, which wait() hands over,
// once: nothing else passes between the task and its caller. The work may
// hold what only moves (a text, an image, another task whose result it
// takes up).
template <typename T = void>
class SideTask {
 public:
  SideTask() = default;
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  // A task that was never waited for (the run ended early) is still joined.
  ~SideTask() {
    if (thread_.joinable()) thread_.join();
  }

  template <typename Work>
  void start(Work work, bool beside, const LastResort& step = LastResort()) {
    if (beside) {
      try {
        // A thread's work is copied on its way there: the work itself,
        // which may only move, is held once.
        auto held = std::make_shared<Work>(std::move(work));
        try {
          thread_ = SpreadThread([this, held, step] {
            onSideTaskThread = true;
            setThreadLastResort(step);
            run(*held);
          });
        } catch (const std::exception&) {
          run(*held);  // no thread to be had: the work is done here
        }
        return;
      } catch (const std::bad_alloc&) {
        // Not even room to hold it: the work, still whole, is done here.
      }
    }
    run(work);
  }

  // Joins the work and keeps its outcome for wait(): the work is done, and
  // what it threw is still the step's.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // The result, where the work has ended without a throw, left for wait();
  // else null. Never waits: a caller that can use the result early takes
  // it here, and the task is still waited for in its turn.
  std::conditional_t<std::is_void<T>::value, void, T>* ready() {
    if constexpr (std::is_void<T>::value) {
      return nullptr;
    } else {
      if (!ended_.load(std::memory_order_acquire) || error_ || !result_) return nullptr;
      return &*result_;
    }
  }

  // Joins the work and forgets its outcome: the run ended before it was needed.
  void abandon() {
    if (thread_.joinable()) thread_.join();
    error_ = nullptr;
    result_.reset();
  }

  // Joins the work and gives its result, or throws what it threw. A task
  // never started, or waited for already, gives T's default.
  T wait() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    if constexpr (!std::is_void<T>::value) {
      if (!result_) return T();
      T result = std::move(*result_);
      result_.reset();
      return result;
    }
  }

 private:
  struct Nothing {};

  template <typename Work>
  void run(Work& work) {
    try {
      if constexpr (std::is_void<T>::value) {
        work();
      } else {
        result_.emplace(work());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
    ended_.store(true, std::memory_order_release);
  }

  SpreadThread thread_;
  std::exception_ptr error_;
  std::atomic<bool> ended_{false};  // the outcome is in: the work touches it no more
  std::optional<std::conditional_t<std::is_void<T>::value, Nothing, T>> result_;
};

#endif  // VXMEND_APP_SIDE_TASK_H_
