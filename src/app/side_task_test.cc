#include "app/side_task.h"

#include <memory>
#include <new>
#include <stdexcept>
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
// a task never started, or abandoned, gives none.
TEST(SideTaskTest, WaitGivesTheWorksResultOnce) {
  for (bool beside : {true, false}) {
    SCOPED_TRACE(beside ? "on a thread" : "at once");
    SideTask<std::unique_ptr<int>> task;
    task.start(
        [] {
          int sum = 0;
          for (int k = 1; k <= 1000; ++k) sum += k;
          return std::unique_ptr<int>(new int(sum));
        },
        beside);
    std::unique_ptr<int> sum = task.wait();
    ASSERT_TRUE(sum);
    EXPECT_EQ(*sum, 500500);
    EXPECT_FALSE(task.wait());

    SideTask<std::vector<int>> never;
    EXPECT_TRUE(never.wait().empty());
    SideTask<std::vector<int>> abandoned;
    abandoned.start([] { return std::vector<int>{1, 2}; }, beside);
    abandoned.abandon();
    EXPECT_TRUE(abandoned.wait().empty());
  }
}

}  // namespace
