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

/// The monotonic reading in whole seconds. Every interval the agent judges
/// is measured on it, so a step of the wall clock changes no verdict.
std::int64_t monoNow();

/// The wall-clock Unix second of a monoNow() reading, for texts shown to
/// people.
std::int64_t wallOf(std::int64_t mono);

/// Local broken-down time of a Unix time.
std::tm localTime(std::int64_t unixSeconds);

/// Test hooks: replace the clocks; an empty function restores the real one.
void setUnixNowForTest(std::function<std::int64_t()> fn);
void setSteadyNowForTest(std::function<std::chrono::steady_clock::time_point()> fn);

}  // namespace platform::clock
