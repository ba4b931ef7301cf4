#pragma once
// Alerts to the operators' Telegram chat: a switch, a whitelist of streams
// that never alert, a quiet period per stream, and one send task per alert.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::sync {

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

/// Decides at once whether an alert about `streamName` goes out and, if so,
/// sends "title" and "text" from a task of its own. Never waits for the
/// network; takes the whitelist lock, then the alert-time lock, never both.
/// Returns whether the alert was let through the gate.
bool TgMessage(const std::string& streamName, const std::string& title, const std::string& text);

/// The head word of a fault alert and of a recovery alert.
inline constexpr std::string_view kAlertHead = "推流报警";
inline constexpr std::string_view kRecoveryHead = "推流恢复";

/// Tells the chat that `streamName`, whose fault was announced, is healthy
/// again after `outageSeconds`. Gated by the switch, the settings and the
/// whitelist like a fault alert; never by the quiet period, which it leaves
/// as it is. Never waits for the network.
void TgRecovery(const std::string& streamName, const std::string& title,
                std::int64_t outageSeconds);

/// The recovery alert's text below its head line.
std::string recoveryText(const std::string& streamName, std::int64_t outageSeconds);

/// Sends one message headed "<head>[title]" and returns "" or the error.
std::string sendTGMessage(const std::string& title, const std::string& text,
                          std::string_view head = kAlertHead);

/// The JSON body of `m`: "chat_id" and "text", then the optional members.
std::string encodeTGMessage(const TGMessage& m);

/// `text` with every occurrence of the bot token replaced by the mask, so
/// that no log line ever holds the token.
std::string maskToken(std::string_view text);

/// What stands for the token in log lines.
inline constexpr std::string_view kTokenMask = "******";

/// Test hook: the request's whole-exchange time-out (30 s by default).
void setTelegramTimeoutForTest(std::chrono::milliseconds timeout);

}  // namespace tavro::sync
