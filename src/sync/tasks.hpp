#pragma once
// The agent's periodic tasks: the list, the reconciliation, the monitors and
// the push-log housekeeping, each on a thread of its own made here
// (tool::startTask).

#include "platform/sdnotify.hpp"

namespace tavro::sync {

/// Reads streams.json, prepares alerts and starts the six periodic tasks.
void Init();

/// The older of the last rounds of the reconciliation and the check pass:
/// the agent is hung when either stands still.
platform::sdnotify::TimePoint lastPassOfPushLoops();

}  // namespace tavro::sync
