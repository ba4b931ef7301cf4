#pragma once
// The forms of the alert destinations: the Telegram chat and the chat robots
// operators run beside it (Feishu, DingTalk, WeCom, Slack) or any HTTP
// endpoint that takes JSON. Each robot gets its own documented text-message
// form and, where it signs, its signature. Building a request, judging a
// reply and cutting a reply down for a log line are pure; sending is the
// sender's (deliver.hpp).

#include "config/config.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::sync {

/// One message as every destination receives it.
struct alertText {
  std::string head;   ///< "推流报警" or "推流恢复"
  std::string title;  ///< the node's host name
  std::string text;   ///< the fault's description, the recovery text, or a digest's lines
  /// How many streams the message stands for: more than one is a digest,
  /// whose head line says so.
  std::size_t streams = 1;
  /// "<head>[<title>]\n<text>", the text Telegram shows; a digest's head
  /// line ends in " 共<streams>路".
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
/// - slack: {"text":…}, with "&", "<" and ">" escaped as Slack asks, so a
///   stream named "<!channel>" is shown and not obeyed;
/// - json: {"head":…,"title":…,"text":…,"message":…}.
webhookRequest buildWebhookRequest(const config::alertWebhook& hook, const alertText& alert,
                                   std::int64_t unixMs);

/// The body of a Telegram sendMessage request: {"chat_id":…,"text":…}.
std::string encodeTGMessage(const std::string& chatID, const std::string& text);

/// Slack's text escapes: "&amp;", "&lt;", "&gt;".
std::string slackEscape(std::string_view text);

/// What a destination's answer means for the message and for the
/// destination.
enum class replyKind {
  accepted,   ///< the message was taken
  slowDown,   ///< refused for sending too fast: nothing more until `waitSeconds` passed
  transient,  ///< no answer or a server fault: worth trying again
  refused,    ///< refused for good (bad address, bad signature, ...)
};
struct replyVerdict {
  replyKind kind = replyKind::accepted;
  std::int64_t waitSeconds = 0;  ///< for slowDown
  std::string why;               ///< for all but accepted, without the body
};

/// How long to keep off a destination that said "too fast" without naming
/// a time.
inline constexpr std::int64_t kDefaultSlowDownSeconds = 60;

/// Judges the reply of a destination of `kind` ("telegram" or a webhook
/// kind) with HTTP `status`, `body` and the Retry-After header's seconds
/// (-1 without one). Telegram: 200 taken, 429 with
/// "parameters":{"retry_after":N}; Slack: 200 "ok", 429 with Retry-After;
/// DingTalk: "errcode" 0, 410100 or 130101 too fast; WeCom: "errcode" 0,
/// 45009 too fast; Feishu: "code" (older robots "StatusCode") 0, 9499 or
/// 11232 too fast; json: any 2xx. Any kind: 429 too fast, 5xx transient.
replyVerdict judgeReply(std::string_view kind, long status, std::string_view body,
                        std::int64_t retryAfterSeconds);

/// A member of a JSON object reply, when the reply is one and holds it as a
/// number.
std::optional<std::int64_t> codeOf(std::string_view body, std::string_view key);

/// How much of a reply a log line keeps.
inline constexpr std::size_t kReplyExcerpt = 300;

/// What stands for a secret in log lines.
inline constexpr std::string_view kTokenMask = "******";

/// A text that must not reach a log line and what stands in its place.
using maskRule = std::pair<std::string, std::string>;

/// At most `keep` bytes of `text` (and a note of how much was left out),
/// each text of `rules` replaced by its stand-in, earlier rules first where
/// two start at one place. Reads only the first `keep` bytes plus the
/// longest rule's length, so a reply of any size costs the same.
std::string maskedExcerpt(std::string_view text, const std::vector<maskRule>& rules,
                          std::size_t keep = kReplyExcerpt);

/// Everything of `hook` and of the address it was sent to that a reply could
/// echo: the whole address (shown as its host), its path and query, their
/// longer pieces, the secret and the signature.
std::vector<maskRule> webhookMaskRules(const config::alertWebhook& hook,
                                       const std::string& sentUrl);

/// The same for the Telegram bot token.
std::vector<maskRule> telegramMaskRules(const std::string& token);

/// The address as log lines may show it: scheme and host only, since the
/// rest holds the robot's token.
std::string webhookShownAddress(std::string_view url);

/// The destination's length limit for one message's text, in its own
/// measure: Telegram 4,096 UTF-16 units, WeCom 2,048 bytes, DingTalk and
/// Feishu 18,000 bytes (their bodies may hold about 20 KB), Slack 4,000
/// characters after its escapes, json 64 KiB.
std::size_t messageLimit(std::string_view kind);

/// `text`'s length in the measure of messageLimit.
std::size_t messageLength(std::string_view kind, std::string_view text);

/// The longest start of `text` whose length is at most `limit`, cut between
/// characters.
std::string fitPrefix(std::string_view kind, std::string_view text, std::size_t limit);

/// Requests by webhook kind and result, since start.
struct webhookCount {
  std::string kind;
  std::int64_t sent = 0;
  std::int64_t failed = 0;
};
std::vector<webhookCount> webhookCounts();
void noteWebhookRequest(std::string_view kind, bool taken);

}  // namespace tavro::sync
