#pragma once
// The alert gate: a switch, a whitelist of streams that never alert and a
// quiet period per stream. What passes goes, with the settings the gate
// saw, to the sender of every destination (deliver.hpp).

#include "config/config.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::sync {

/// The head word of a fault alert and of a recovery alert.
inline constexpr std::string_view kAlertHead = "推流报警";
inline constexpr std::string_view kRecoveryHead = "推流恢复";

/// Fills the whitelist from the tgWhitelist setting, empties the alert
/// times and makes the sender threads (the first time). Called once before
/// any task starts; an agent that cannot have the threads says so and ends.
void initPublish();

/// Rebuilds the whitelist from the tgWhitelist setting, keeping the alert
/// times: a reload must not let a stream in its quiet period alert again.
void reloadWhitelist();

/// Decides at once whether an alert about `streamName` goes out and, if so,
/// queues "title" and "text" for every destination. Never waits for the
/// network nor for a queue (a full one drops the alert, counted, with one
/// line); takes the whitelist lock, then the alert-time lock, never both.
/// Returns whether the alert was let through the gate and queued for at
/// least one destination.
bool TgMessage(const std::string& streamName, const std::string& title, const std::string& text);

/// Tells the chat that `streamName`, whose fault was announced, is healthy
/// again after `outageSeconds`. Gated by the switch, the settings and the
/// whitelist like a fault alert; never by the quiet period, which it leaves
/// as it is. Never waits for the network. Returns whether it was queued.
bool TgRecovery(const std::string& streamName, const std::string& title,
                std::int64_t outageSeconds);

/// The recovery alert's text below its head line.
std::string recoveryText(const std::string& streamName, std::int64_t outageSeconds);

}  // namespace tavro::sync
