#pragma once
// The agent's periodic tasks: the list, the reconciliation, the monitors and
// the push-log housekeeping, each on a thread of its own made here.

#include <chrono>
#include <functional>
#include <string>

namespace tavro::sync {

/// Reads streams.json, prepares alerts and starts the six periodic tasks.
void Init();

/// Starts a task that runs `job`, then sleeps `interval`, for ever. A pass
/// that throws is logged under `name` and the task goes on.
void startTask(const std::string& name, std::chrono::milliseconds interval,
               std::function<void()> job);

/// Starts a task that runs `job`, then sleeps `interval`, for ever. A pass
/// that throws is logged under `name` and the task goes on. Without a thread
/// for it the agent says so in one line and exits 1.
void startTask(const std::string& name, std::chrono::milliseconds interval,
               std::function<void()> job);

}  // namespace tavro::sync
