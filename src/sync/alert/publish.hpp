#pragma once
// Alerts to the operators' Telegram chat: a switch, a whitelist of streams
// that never alert, a quiet period per stream, and one sender thread fed by
// a bounded queue.

#include "config/config.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::sync {

/// The head word of a fault alert and of a recovery alert.
inline constexpr std::string_view kAlertHead = "推流报警";
inline constexpr std::string_view kRecoveryHead = "推流恢复";

/// The body of a sendMessage request. The optional members are left out
/// when empty or false.
struct TGMessage {
  std::string ChatID;
  std::string Text;
  std::string ParseMode;
  bool DisableNotification = false;
};

/// Fills the whitelist from the tgWhitelist setting and empties the alert
/// times. Called once before any task starts.
void initPublish();

/// Rebuilds the whitelist from the tgWhitelist setting, keeping the alert
/// times: a reload must not let a stream in its quiet period alert again.
void reloadWhitelist();

/// One alert let through the gate, on its way to every destination: what
/// each of them needs to send it. The sender thread hands each alert, in
/// order, to every destination function of publish.cpp in turn; a new
/// destination is one more such function, which sends, counts and logs its
/// own result.
struct Alert {
  std::string streamName;
  std::string title;  ///< the node's host, shown in the head line
  std::string text;   ///< the lines under the head line
  std::string_view head = kAlertHead;
  bool recovery = false;
  std::int64_t unixTime = 0;   ///< when the gate let it through (wall clock)
  config::configure settings;  ///< as the gate saw them
};

/// Decides at once whether an alert about `streamName` goes out and, if so,
/// queues "title" and "text" for the sender thread. Never waits for the
/// network nor for the queue (a full one drops the alert, counted, with one
/// line); takes the whitelist lock, then the alert-time lock, never both.
/// Returns whether the alert was let through the gate and queued.
bool TgMessage(const std::string& streamName, const std::string& title, const std::string& text);

/// Tells the chat that `streamName`, whose fault was announced, is healthy
/// again after `outageSeconds`. Gated by the switch, the settings and the
/// whitelist like a fault alert; never by the quiet period, which it leaves
/// as it is. Never waits for the network.
void TgRecovery(const std::string& streamName, const std::string& title,
                std::int64_t outageSeconds);

/// The recovery alert's text below its head line.
std::string recoveryText(const std::string& streamName, std::int64_t outageSeconds);

/// Sends one message headed "<head>[title]" with the current settings and
/// returns "" or the error.
std::string sendTGMessage(const std::string& title, const std::string& text,
                          std::string_view head = kAlertHead);

/// The same with the given settings.
std::string sendTGMessage(const config::configure& cfg, const std::string& title,
                          const std::string& text, std::string_view head);

/// How many alerts may wait for the sender; more are dropped.
inline constexpr std::size_t kAlertQueueLimit = 256;

/// The JSON body of `m`: "chat_id" and "text", then the optional members.
std::string encodeTGMessage(const TGMessage& m);

/// `text` with every occurrence of the bot token replaced by the mask, so
/// that no log line ever holds the token.
std::string maskToken(std::string_view text);

/// What stands for the token in log lines.
inline constexpr std::string_view kTokenMask = "******";

/// Test hook: the request's whole-exchange time-out (30 s by default).
void setTelegramTimeoutForTest(std::chrono::milliseconds timeout);

/// Test hook: the queue's limit (kAlertQueueLimit by default).
void setAlertQueueLimitForTest(std::size_t limit);

}  // namespace tavro::sync
