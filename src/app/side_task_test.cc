#include "app/side_task.h"

#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

// What the work throws, on its thread or not, reaches the caller at wait()
// and no sooner, a join() before it aside; abandon() forgets it.
TEST(SideTaskTest, OutOfMemoryOnTheThreadIsThrownAtWait) {
  for (bool beside : {true, false}) {
    SCOPED_TRACE(beside ? "on a thread" : "at once");
    SideTask task;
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

    SideTask joined;
    joined.start([] { throw std::bad_alloc(); }, beside);
    joined.join();
    EXPECT_THROW(joined.wait(), std::bad_alloc);

    SideTask forgotten;
    forgotten.start([] { throw std::runtime_error("not needed"); }, beside);
    forgotten.abandon();
    EXPECT_NO_THROW(forgotten.wait());
  }
}

TEST(SideTaskTest, WorkIsDoneByWait) {
  for (bool beside : {true, false}) {
    SideTask task;
    int sum = 0;
    task.start(
        [&] {
          for (int k = 1; k <= 1000; ++k) sum += k;
        },
        beside);
    task.wait();
    EXPECT_EQ(sum, 500500);
  }
}

}  // namespace
