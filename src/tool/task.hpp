#pragma once
// The agent's long-lived threads. Each is made by its subsystem's start; an
// agent that cannot have one of them is not an agent: it says so in one line
// and exits 1.

#include "platform/sdnotify.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tavro::tool {

/// Starts a task that runs `job`, then sleeps `interval`, for ever. A pass
/// that throws is logged under `name` and the task goes on. `beat`, when
/// given, is marked after every pass. Without a thread for it the agent says
/// so in one line and exits 1.
void startTask(const std::string& name, std::chrono::milliseconds interval,
               std::function<void()> job, platform::sdnotify::Beat* beat = nullptr);

/// Runs `loop` on a long-lived thread of its own, or ends the agent.
void startThread(std::string_view name, std::function<void()> loop);

/// Writes "<name>() task not started: out of threads" and ends the agent
/// with status 1, after the lines already queued.
[[noreturn]] void exitForLackOfThread(std::string_view name);

}  // namespace tavro::tool
