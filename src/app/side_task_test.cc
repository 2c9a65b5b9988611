#include "app/side_task.h"

#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What the work throws, on its thread or not, reaches the caller at wait()
// and no sooner, a join() before it aside; abandon() forgets it.
TEST(SideTaskTest, OutOfMemoryOnTheThreadIsThrownAtWait) {
  for (bool beside : {true, false}) {
    SCOPED_TRACE(beside ? "on a thread" : "at once");
    SideTask<> task;
    bool ran = false;
    task.start(
        [&] {
          ran = true;
          throw std::bad_alloc();
        },
        beside);
    EXPECT_THROW(task.wait(), std::bad_alloc);
    EXPECT_TRUE(ran);
    EXPECT_NO_THROW(task.wait());  // taken once

    SideTask<> joined;
    joined.start([] { throw std::bad_alloc(); }, beside);
    joined.join();
    EXPECT_THROW(joined.wait(), std::bad_alloc);

    SideTask<> forgotten;
    forgotten.start([] { throw std::runtime_error("not needed"); }, beside);
    forgotten.abandon();
    EXPECT_NO_THROW(forgotten.wait());
  }
}

// The work's result is handed over at wait(), once, on a thread or not;
// a task never started, or abandoned, gives none. The work may hold what
// only moves. Its result may be looked at once the work has ended without
// a throw, and is still wait()'s.
TEST(SideTaskTest, WaitGivesTheWorksResultOnce) {
  for (bool beside : {true, false}) {
    SCOPED_TRACE(beside ? "on a thread" : "at once");
    SideTask<std::unique_ptr<int>> task;
    std::promise<void> go;
    std::future<void> gone = go.get_future();
    task.start(
        [held = std::unique_ptr<int>(new int(1000)), &gone, beside]() mutable {
          if (beside) gone.wait();
          int sum = 0;
          for (int k = 1; k <= *held; ++k) sum += k;
          return std::unique_ptr<int>(new int(sum));
        },
        beside);
    if (beside) {
      EXPECT_EQ(task.ready(), nullptr);  // still waits to go
      go.set_value();
    }
    while (!task.ready()) std::this_thread::yield();
    ASSERT_TRUE(*task.ready());
    EXPECT_EQ(**task.ready(), 500500);
    std::unique_ptr<int> sum = task.wait();
    ASSERT_TRUE(sum);
    EXPECT_EQ(*sum, 500500);
    EXPECT_FALSE(task.wait());

    SideTask<std::vector<int>> failed;
    failed.start([]() -> std::vector<int> { throw std::bad_alloc(); }, beside);
    failed.join();
    EXPECT_EQ(failed.ready(), nullptr);
    EXPECT_THROW(failed.wait(), std::bad_alloc);

    SideTask<std::vector<int>> never;
    EXPECT_TRUE(never.wait().empty());
    SideTask<std::vector<int>> abandoned;
    abandoned.start([] { return std::vector<int>{1, 2}; }, beside);
    abandoned.abandon();
    EXPECT_TRUE(abandoned.wait().empty());
  }
}

}  // namespace
