#include "platform/spread_thread.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>
#ifdef __linux__
#include <sched.h>
#endif

namespace {

TEST(SpreadThreadTest, RunsEachWorkOnceAndIsJoined) {
  std::atomic<int> runs{0};
  {
    std::vector<SpreadThread> threads;
    for (int k = 0; k < 8; ++k) threads.emplace_back([&runs] { ++runs; });
    SpreadThread moved = std::move(threads[0]);
    EXPECT_FALSE(threads[0].joinable());
    EXPECT_TRUE(moved.joinable());
    moved.join();
    EXPECT_FALSE(moved.joinable());
    // The others are joined as they go.
  }
  EXPECT_EQ(runs.load(), 8);
}

#ifdef __linux__
// Started away from its starter's processor, a thread then runs wherever
// the process may, as any other.
TEST(SpreadThreadTest, RunsWhereTheProcessMay) {
  cpu_set_t process;
  ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
  cpu_set_t inside;
  CPU_ZERO(&inside);
  SpreadThread([&inside] { sched_getaffinity(0, sizeof inside, &inside); }).join();
  EXPECT_TRUE(CPU_EQUAL(&inside, &process));
}
#endif

}  // namespace
