#include "sync/monitor.hpp"

namespace tavro::sync {

// Monitoring arrives with the log-following work; until then both passes are
// empty so the task schedule is already in place.
void syncLogScanRoutine() {}
void checkStream() {}

}  // namespace tavro::sync
