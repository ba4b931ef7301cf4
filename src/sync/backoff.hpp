#pragma once
// Restart back-off: a stream whose push faults again within its first minute
// after a restart waits before its next start, 10 s at first, doubling up to
// restartBackoffMaxSec; a push that runs a full minute without a fault
// clears it. A single fault changes nothing: the next reconciliation pass
// restarts the push as always. With restartBackoffMaxSec 0 nothing waits.
//
// The decision is the pure part below, over monotonic seconds handed in;
// the rest keeps one record per station address for the reconciliation
// (which starts are held), the check pass (a held stream is not judged: it
// has no push to judge) and the scrape.

#include "sync/sync.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro::sync {

inline constexpr std::int64_t kBackoffFirstDelay = 10;
/// A push that has run this long since its start without a fault clears the
/// back-off; a fault sooner after a restart doubles it.
inline constexpr std::int64_t kBackoffHealthyRun = 60;
/// After a held start the monitor waits this long before judging, like the
/// grace after a fault: the monitor saw no push while the stream waited.
inline constexpr std::int64_t kBackoffGrace = 30;

/// One stream's back-off, in monotonic seconds.
struct restartBackoff {
  std::optional<std::int64_t> startedAt;  ///< the reconciliation's last start of its push
  std::optional<std::int64_t> faultedAt;  ///< its last recorded fault
  std::int64_t delay = 0;                 ///< the wait after that fault; 0 none
};

/// The record after the reconciliation started the stream's push at `now`.
restartBackoff backoffAfterStart(restartBackoff b, std::int64_t now);

/// The record after a fault at `now`. A fault within kBackoffHealthyRun of a
/// start that followed the previous fault sets the delay (10 s, then twice
/// the last, at most `maxSec`); any other fault clears it. A fault with no
/// start since the previous one (the push was never restarted) changes
/// nothing. `maxSec` 0 or less: never a delay.
restartBackoff backoffAfterFault(restartBackoff b, std::int64_t now, std::int64_t maxSec);

/// Whether the stream must not be started yet at `now`.
bool backoffHoldsStart(const restartBackoff& b, std::int64_t now);

/// Whether the stream's monitor must not be judged at `now`: while its start
/// is held, and for kBackoffGrace after the held start (or after the wait,
/// when no start came).
bool backoffDefersJudging(const restartBackoff& b, std::int64_t now);

/// The delay in force at `now`: 0 once the push has run a full minute since
/// its start without a fault.
std::int64_t backoffDelay(const restartBackoff& b, std::int64_t now);

// ---- the agent's table, keyed by station address ----

/// Of the desired streams' indices in `start`, those that may be started
/// now; forgets the streams no longer in `streams`. With
/// restartBackoffMaxSec 0 or less, all of them (and the table is emptied).
std::vector<std::size_t> startsNotHeld(const std::vector<StreamInfo>& streams,
                                       std::vector<std::size_t> start);

/// Records that the reconciliation started the push of `station`.
void noteBackoffStart(const std::string& station);

/// Records a fault of the stream; writes one line when it must now wait.
void noteBackoffFault(const std::string& station, const std::string& name);

/// Whether the check pass must leave the stream's monitor alone now.
bool backoffDefersJudging(const std::string& station);

/// The delay in force for `station`, in seconds; 0 when none.
std::int64_t backoffDelaySeconds(const std::string& station);

void resetBackoffForTest();

}  // namespace tavro::sync
