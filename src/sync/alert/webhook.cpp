#include "sync/alert/webhook.hpp"

#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/logsafe.hpp"
#include "platform/url.hpp"
#include "tool/logger.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <optional>

namespace tavro::sync {

namespace {

constexpr std::array<std::string_view, 5> kKinds = {"feishu", "dingtalk", "wecom", "slack", "json"};

std::array<std::atomic<std::int64_t>, kKinds.size()>& gSent =
    *new std::array<std::atomic<std::int64_t>, kKinds.size()>{};
std::array<std::atomic<std::int64_t>, kKinds.size()>& gFailed =
    *new std::array<std::atomic<std::int64_t>, kKinds.size()>{};
std::atomic<long long> gTimeoutMs{10000};

std::size_t kindIndex(std::string_view kind) {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i] == kind) return i;
  return kKinds.size();
}

std::string quoted(std::string_view s) {
  std::string o;
  platform::json::appendQuoted(o, s);
  return o;
}

// A member of a JSON object reply, when the reply is one and holds it as a
// number.
std::optional<std::int64_t> codeOf(std::string_view body, std::string_view key) {
  boost::json::value v;
  if (!platform::json::parseFirst(body, v).empty() || !v.is_object()) return std::nullopt;
  const auto* m = v.as_object().if_contains(key);
  if (!m || !m->is_number()) return std::nullopt;
  boost::system::error_code ec;
  auto n = m->to_number<std::int64_t>(ec);
  if (ec) return std::nullopt;
  return n;
}

}  // namespace

std::string alertText::message() const {
  return head + "[" + title + "]\n" + text;
}

std::string hmacSha256Base64(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // EVP_EncodeBlock ends its output with a NUL of its own.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

webhookRequest buildWebhookRequest(const config::alertWebhook& hook, const alertText& alert,
                                   std::int64_t unixMs) {
  const std::string message = alert.message();
  webhookRequest r{hook.Url, ""};
  if (hook.Kind == "feishu") {
    r.body = "{";
    if (!hook.Secret.empty()) {
      // Feishu signs in seconds, with the timestamp and secret as the key.
      std::string ts = std::to_string(unixMs / 1000);
      r.body += "\"timestamp\":" + quoted(ts) +
                ",\"sign\":" + quoted(hmacSha256Base64(ts + "\n" + hook.Secret, "")) + ",";
    }
    r.body += "\"msg_type\":\"text\",\"content\":{\"text\":" + quoted(message) + "}}";
  } else if (hook.Kind == "dingtalk" || hook.Kind == "wecom") {
    r.body = "{\"msgtype\":\"text\",\"text\":{\"content\":" + quoted(message) + "}}";
    if (hook.Kind == "dingtalk" && !hook.Secret.empty()) {
      std::string ts = std::to_string(unixMs);
      r.url += (r.url.find('?') == std::string::npos ? "?" : "&");
      r.url += "timestamp=" + ts + "&sign=" +
               platform::url::percentEncode(hmacSha256Base64(hook.Secret, ts + "\n" + hook.Secret));
    }
  } else if (hook.Kind == "slack") {
    r.body = "{\"text\":" + quoted(message) + "}";
  } else {
    r.body = "{\"head\":" + quoted(alert.head) + ",\"title\":" + quoted(alert.title) +
             ",\"text\":" + quoted(alert.text) + ",\"message\":" + quoted(message) + "}";
  }
  return r;
}

std::string judgeWebhookReply(std::string_view kind, long status, std::string_view body) {
  auto withBody = [&](std::string what) {
    return what + ", body: " + std::string(body.substr(0, 512));
  };
  if (kind == "json") return status / 100 == 2 ? "" : withBody("status " + std::to_string(status));
  if (status != 200) return withBody("status " + std::to_string(status));
  if (kind == "slack") return body == "ok" ? "" : withBody("reply not ok");
  // Feishu answers "code" (older robots "StatusCode"); DingTalk and WeCom
  // "errcode". Each says 0 for a message taken, with status 200 either way.
  std::optional<std::int64_t> code;
  if (kind == "feishu") {
    code = codeOf(body, "code");
    if (!code) code = codeOf(body, "StatusCode");
  } else {
    code = codeOf(body, "errcode");
  }
  if (!code) return withBody("reply without a code");
  return *code == 0 ? "" : withBody("code " + std::to_string(*code));
}

std::string webhookShownAddress(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", from);
  return std::string(url.substr(0, end));
}

std::string sendWebhook(const config::alertWebhook& hook, const alertText& alert) {
  auto req = buildWebhookRequest(hook, alert, platform::clock::unixNow() * 1000);
  platform::http::ClientOptions opts;
  opts.timeout = std::chrono::milliseconds(gTimeoutMs.load());
  opts.followRedirects = false;  // a signed address is for its host alone
  opts.maxBody = 1u << 16;
  auto resp = platform::http::post(req.url, "application/json", req.body, opts);
  std::string err =
      resp.error.empty() ? judgeWebhookReply(hook.Kind, resp.status, resp.body) : resp.error;
  if (err.empty()) return "";
  // The client's error names the address, which holds the robot's token
  // (and the signature): only its host is kept, and the secret never shows.
  std::string shown = webhookShownAddress(req.url);
  const std::string* fullAddresses[] = {&req.url, &hook.Url};
  for (const std::string* full : fullAddresses)
    for (auto at = err.find(*full); !full->empty() && at != std::string::npos;
         at = err.find(*full, at + shown.size()))
      err.replace(at, full->size(), shown);
  if (!hook.Secret.empty())
    for (auto at = err.find(hook.Secret); at != std::string::npos; at = err.find(hook.Secret, at))
      err.replace(at, hook.Secret.size(), "******");
  return err;
}

void sendAlertWebhooks(const alertText& alert) {
  const auto hooks = config::Current().AlertWebhooks;
  for (const auto& hook : hooks) {
    auto err = sendWebhook(hook, alert);
    std::size_t k = kindIndex(hook.Kind);
    if (k < kKinds.size()) (err.empty() ? gSent : gFailed)[k]++;
    if (!err.empty())
      tool::EE(
          "alertWebhook() 发送失败, kind={}, to={}, err={}", platform::logsafe::safe(hook.Kind),
          platform::logsafe::safe(webhookShownAddress(hook.Url)), platform::logsafe::safe(err));
  }
}

std::vector<webhookCount> webhookCounts() {
  std::vector<webhookCount> out;
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    out.push_back({std::string(kKinds[i]), gSent[i].load(), gFailed[i].load()});
  return out;
}

void setWebhookTimeoutForTest(std::chrono::milliseconds timeout) {
  gTimeoutMs = timeout.count();
}

}  // namespace tavro::sync
