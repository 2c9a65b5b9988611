// Threads started away from the processor of the thread that starts them.
#ifndef VXMEND_PLATFORM_SPREAD_THREAD_H_
#define VXMEND_PLATFORM_SPREAD_THREAD_H_

#include <functional>
#include <thread>
#ifdef __linux__
#include <pthread.h>
#endif

// A thread, as std::thread, that starts on another processor than its
// starter's where the process may use several: a new thread is otherwise
// often put on its starter's processor and shares it for milliseconds,
// each at half speed, while other processors are idle. Once running, the
// thread may run anywhere the process may. Where no thread can be had, the
// constructor throws, as std::thread's does.
class SpreadThread {
 public:
  SpreadThread() = default;
  explicit SpreadThread(std::function<void()> work);
  SpreadThread(SpreadThread&& other) noexcept;
  SpreadThread& operator=(SpreadThread&& other) noexcept;
  SpreadThread(const SpreadThread&) = delete;
  SpreadThread& operator=(const SpreadThread&) = delete;
  // A thread still running is joined.
  ~SpreadThread();

  bool joinable() const;
  void join();

 private:
#ifdef __linux__
  pthread_t thread_ = pthread_t();
  bool started_ = false;
#else
  std::thread thread_;
#endif
};

#endif  // VXMEND_PLATFORM_SPREAD_THREAD_H_
