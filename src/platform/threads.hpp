#pragma once
// Starting threads on a system that may have none to give. std::thread
// throws when the system is out of threads (a node busy encoding video can
// be); a daemon that lets that throw escape ends on the spot.

#include <functional>

namespace platform::threads {

/// Runs `fn` on a detached thread. False when no thread could be had; the
/// caller then falls back (runs the work inline, retries later).
bool startDetached(std::function<void()> fn);

/// Test hook: the next `n` starts fail as if the system were out of threads.
void failNextStartsForTest(int n);

}  // namespace platform::threads
