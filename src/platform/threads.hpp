#pragma once
// Starting threads on a system that may have none to give. std::thread
// throws when the system is out of threads (a node busy encoding video can
// be); a daemon that lets that throw escape ends on the spot.

#include <functional>

namespace platform::threads {

/// Runs `fn` on a detached thread. False when no thread could be had; the
/// caller then falls back (runs the work inline, retries later).
bool startDetached(std::function<void()> fn);

/// The cores this process may run on (its CPU affinity, as taskset or a
/// cpuset leaves it), at least 1; all online cores when that cannot be read.
unsigned usableCores();

}  // namespace platform::threads
