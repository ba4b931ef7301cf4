#pragma once
// Alerts to the chat robots operators run beside Telegram (Feishu, DingTalk,
// WeCom, Slack) and to any HTTP endpoint that takes JSON. Each robot gets
// its own documented text-message form and, where it signs, its signature.
// Building a request and judging a reply are pure; sending is one request
// per webhook with a time-out.

#include "config/config.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::sync {

/// One alert as every destination receives it.
struct alertText {
  std::string head;   ///< "推流报警" or "推流恢复"
  std::string title;  ///< the node's host name
  std::string text;   ///< the fault's description or the recovery text
  /// "<head>[<title>]\n<text>", the text Telegram shows.
  std::string message() const;
};

struct webhookRequest {
  std::string url;
  std::string body;  ///< JSON, sent as application/json
};

/// base64 of HMAC-SHA256 of `data` under `key`.
std::string hmacSha256Base64(std::string_view key, std::string_view data);

/// The request that carries `alert` to `hook`, signed with the wall-clock
/// time `unixMs` (milliseconds) where the robot asks for a signature:
/// - feishu: {"timestamp":"<s>","sign":"<base64 HMAC-SHA256 keyed by
///   "<s>\n<secret>" over nothing>","msg_type":"text","content":{"text":…}},
///   without the first two members when no secret is set;
/// - dingtalk: {"msgtype":"text","text":{"content":…}}, and with a secret
///   "&timestamp=<ms>&sign=<url-encoded base64 HMAC-SHA256 keyed by the
///   secret over "<ms>\n<secret>">" added to the address;
/// - wecom: {"msgtype":"text","text":{"content":…}};
/// - slack: {"text":…};
/// - json: {"head":…,"title":…,"text":…,"message":…}.
webhookRequest buildWebhookRequest(const config::alertWebhook& hook, const alertText& alert,
                                   std::int64_t unixMs);

/// "" when the reply says the robot took the message, else why: any other
/// status than 200 (2xx for json), a Feishu "code" or a DingTalk / WeCom
/// "errcode" other than 0, a Slack body other than "ok".
std::string judgeWebhookReply(std::string_view kind, long status, std::string_view body);

/// The address as log lines may show it: scheme and host only, since the
/// rest holds the robot's token.
std::string webhookShownAddress(std::string_view url);

/// Sends `alert` to `hook` and returns "" or the error, which holds neither
/// the address beyond its host nor the secret.
std::string sendWebhook(const config::alertWebhook& hook, const alertText& alert);

/// Sends `alert` to every configured webhook in turn; each failure is one
/// error line and one count.
void sendAlertWebhooks(const alertText& alert);

/// Requests by webhook kind and result, since start.
struct webhookCount {
  std::string kind;
  std::int64_t sent = 0;
  std::int64_t failed = 0;
};
std::vector<webhookCount> webhookCounts();

/// Test hook: each request's whole-exchange time-out (10 s by default).
void setWebhookTimeoutForTest(std::chrono::milliseconds timeout);

}  // namespace tavro::sync
