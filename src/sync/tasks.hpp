#pragma once
// The agent's periodic tasks: the list, the reconciliation, the monitors and
// the push-log housekeeping, each on a thread of its own made here
// (tool::startTask).

namespace tavro::sync {

/// Reads streams.json, prepares alerts and starts the six periodic tasks.
void Init();

}  // namespace tavro::sync
