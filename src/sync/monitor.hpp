#pragma once
// Per-stream monitors that follow the push logs and judge the pushes.

namespace tavro::sync {

/// One pass of the monitor registry: a monitor for every pushed stream.
void syncLogScanRoutine();

/// One pass of the health checks over the monitored streams.
void checkStream();

}  // namespace tavro::sync
