// A destination's reply to an alert: its judging (every kind) and its cut
// for a log line. The first byte picks the kind and the status; the next
// ones up to a line feed are the address the message was sent to, whose
// secrets the excerpt must hide; the rest is the body. Whatever the body,
// the excerpt stays within its bound, holds no secret that began inside
// what it kept, and a "too fast" verdict names a wait within a day.

#include "config/config.hpp"
#include "sync/alert/webhook.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tavro;
using namespace tavro::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::string_view kinds[] = {"telegram", "feishu", "dingtalk",
                                               "wecom",    "slack",  "json"};
  static constexpr long statuses[] = {200, 204, 400, 404, 429, 500, 502, 0};
  std::string_view kind = kinds[data[0] % 6];
  long status = statuses[(data[0] / 6) % 8];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto nl = rest.find('\n');
  std::string url = "https://robot.example/" + std::string(rest.substr(0, nl));
  std::string_view body = nl == std::string_view::npos ? "" : rest.substr(nl + 1);

  auto v = judgeReply(kind, status, body, static_cast<std::int64_t>(data[0]) - 100);
  if (v.kind == replyKind::slowDown && (v.waitSeconds <= 0 || v.waitSeconds > 86400)) std::abort();
  if (v.kind == replyKind::accepted && status != 200 && status != 204) std::abort();
  (void)codeOf(body, "errcode");

  config::alertWebhook hook{url, std::string(kind), "SECfuzzsecret"};
  auto rules = webhookMaskRules(hook, url);
  std::string shown = maskedExcerpt(body, rules);
  // Every stand-in is at most the address's host; the note on what was
  // left out is short.
  if (shown.size() > kReplyExcerpt * (url.size() + 8) + 64) std::abort();
  if (body.size() <= kReplyExcerpt && body.find("SECfuzzsecret") != std::string_view::npos &&
      shown.find("SECfuzzsecret") != std::string::npos)
    std::abort();
  return 0;
}
