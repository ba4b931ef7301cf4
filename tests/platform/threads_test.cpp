#include "platform/threads.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

namespace {

// A server started under taskset (or in a cpuset) sizes its threads to the
// cores it was given, not to the machine.
TEST(Threads, UsableCoresFollowTheCpuAffinity) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(platform::threads::usableCores(), static_cast<unsigned>(CPU_COUNT(&all)));
  EXPECT_LE(platform::threads::usableCores(), std::thread::hardware_concurrency());

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  unsigned pinned = platform::threads::usableCores();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
