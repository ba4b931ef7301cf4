#pragma once
// One clock for the whole process, so tests can move time without sleeping.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>

namespace platform::clock {

/// Current Unix time in whole seconds (system clock, or the test override).
std::int64_t unixNow();

/// Monotonic reading (steady clock, or the test override).
std::chrono::steady_clock::time_point steadyNow();

/// Local broken-down time of a Unix time.
std::tm localTime(std::int64_t unixSeconds);

/// Test hooks: replace the clocks; an empty function restores the real one.
void setUnixNowForTest(std::function<std::int64_t()> fn);
void setSteadyNowForTest(std::function<std::chrono::steady_clock::time_point()> fn);

}  // namespace platform::clock
