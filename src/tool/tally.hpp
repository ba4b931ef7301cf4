#pragma once
// What the agent counts while it works: portal polls, pushes started and
// killed, health-rule failures, alerts and status reports. The counting
// points bump these; the metrics endpoint reads them.

#include <cstdint>

namespace tavro::tool::tally {

/// Things that happen and are only ever counted up.
enum class Event {
  portalPollOk,         ///< a poll whose list was taken
  portalPollNoReply,    ///< no reply, a status other than 200, or an unreadable body
  portalPollBadReply,   ///< a reply that is not a stream list, or one with an error code
  pushStarted,          ///< a push's shell was started
  pushKilledDropped,    ///< a push killed because the portal's list no longer holds it
  alertSent,            ///< the Bot API answered 200
  alertFailed,          ///< no answer, or another status
  alertHeldBack,        ///< stopped by the gate: switched off, no token, whitelisted, quiet
  alertDropped,         ///< let through the gate, but the sender's queue was full
  recoverySent,         ///< a recovery alert the Bot API answered with 200
  recoveryFailed,       ///< a recovery alert with no answer or another status
  recoveryHeldBack,     ///< a recovery alert stopped by the switch, no token or the whitelist
  recoveryDropped,      ///< a recovery alert let through, but the sender's queue was full
  statusReportOk,       ///< the portal answered the status post
  statusReportFailed,   ///< the status post got no readable answer
  monitorLinesDropped,  ///< filed push-log lines a monitor let go, oldest first, to stay in bound
  count
};

/// The health rules are numbered 1 to kRules in the order they run.
inline constexpr int kRules = 8;

void note(Event e);
void note(Event e, std::uint64_t n);
std::uint64_t total(Event e);

/// A failing rule, once per rule and judgement.
void noteRuleFailure(int rule);
std::uint64_t ruleFailures(int rule);

/// A push killed by the health checks, under the first rule that failed.
void notePushKilledByRule(int rule);
std::uint64_t pushesKilledByRule(int rule);

/// The pushes that the last reconciliation pass found running; -1 before
/// the first pass that could list them.
void setPushesRunning(std::int64_t n);
std::int64_t pushesRunning();

/// Unix seconds of the last poll whose list was taken; 0 before the first.
void setLastGoodPoll(std::int64_t unixSeconds);
std::int64_t lastGoodPoll();

/// Test hook: everything back to its start value.
void resetForTest();

}  // namespace tavro::tool::tally
