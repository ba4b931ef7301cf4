/*
 * Turns a thread start that throws into a plain false, after consulting an atomic countdown
 * through which tests force failures.
 */
#include "platform/threads.hpp"

#include <atomic>
#include <system_error>
#include <thread>

namespace platform::threads {
namespace {

std::atomic<int> gFailNext{0};

bool failedForTest() {
  int n = gFailNext.load();
  // A failed exchange reloads n, so concurrent starts cannot take the count below zero.
  while (n > 0)
    if (gFailNext.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

}  // namespace

bool startDetached(std::function<void()> fn) {
  if (failedForTest()) return false;
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void failNextStartsForTest(int n) {
  gFailNext = n;
}

}  // namespace platform::threads
