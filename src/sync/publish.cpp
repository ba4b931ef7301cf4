#include "sync/publish.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/logsafe.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace tavro::sync {

using platform::logsafe::safe;
using tool::EE;
using tool::II;

namespace {

// Lives until exit: send tasks are never joined.
std::mutex& mStreamWhitelistMutex = *new std::mutex;
std::set<std::string>& mStreamWhitelist = *new std::set<std::string>;
std::mutex& mStreamAlarmTimeMutex = *new std::mutex;
std::map<std::string, std::int64_t>& mStreamAlarmTime = *new std::map<std::string, std::int64_t>;

std::atomic<long long> gTelegramTimeoutMs{30000};

}  // namespace

void setTelegramTimeoutForTest(std::chrono::milliseconds timeout) {
  gTelegramTimeoutMs = timeout.count();
}

std::string maskToken(std::string_view text) {
  const std::string& token = config::GConfig.TgToken;
  std::string out(text);
  if (token.empty()) return out;
  for (auto at = out.find(token); at != std::string::npos;
       at = out.find(token, at + kTokenMask.size()))
    out.replace(at, token.size(), kTokenMask);
  return out;
}

std::string encodeTGMessage(const TGMessage& m) {
  std::string o = "{\"chat_id\":";
  platform::json::appendQuoted(o, m.ChatID);
  o += ",\"text\":";
  platform::json::appendQuoted(o, m.Text);
  if (!m.ParseMode.empty()) {
    o += ",\"parse_mode\":";
    platform::json::appendQuoted(o, m.ParseMode);
  }
  if (m.DisableNotification) o += ",\"disable_notification\":true";
  o += '}';
  return o;
}

void initPublish() {
  std::set<std::string> entries;
  const std::string& list = config::GConfig.TgWhitelist;
  // Pieces keep their blanks; an empty piece is skipped, since every name
  // contains the empty text and one would hold back every alert.
  for (std::size_t from = 0;;) {
    auto comma = list.find(',', from);
    auto piece = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!piece.empty()) entries.insert(std::move(piece));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  {
    std::lock_guard lock(mStreamWhitelistMutex);
    mStreamWhitelist = std::move(entries);
  }
  std::lock_guard lock(mStreamAlarmTimeMutex);
  mStreamAlarmTime.clear();
}

void TgMessage(const std::string& streamName, const std::string& title, const std::string& text) {
  using tool::tally::Event;
  const auto& cfg = config::GConfig;
  auto heldBack = [] { tool::tally::note(Event::alertHeldBack); };
  if (cfg.TgEnable != 1) return heldBack();
  if (cfg.TgToken.empty() || cfg.TgChatID.empty()) {
    EE("TgMessage() TgToken={}, TgChatID={}", cfg.TgToken.empty() ? "" : kTokenMask,
       safe(cfg.TgChatID));
    return heldBack();
  }
  if (streamName.empty()) return heldBack();
  {
    std::lock_guard lock(mStreamWhitelistMutex);
    for (const auto& entry : mStreamWhitelist)
      if (streamName.find(entry) != std::string::npos) return heldBack();
  }
  std::lock_guard lock(mStreamAlarmTimeMutex);
  // The quiet period is an interval: a step of the wall clock must neither
  // silence a stream for an hour nor let a burst of alerts through.
  std::int64_t now = platform::clock::monoNow();
  if (auto it = mStreamAlarmTime.find(streamName);
      it != mStreamAlarmTime.end() && now - it->second < cfg.TgFreq)
    return heldBack();
  mStreamAlarmTime[streamName] = now;
  auto send = [title, text] {
    auto err = sendTGMessage(title, text);
    tool::tally::note(err.empty() ? Event::alertSent : Event::alertFailed);
    if (!err.empty()) EE("sendTGMessage() err={}", safe(err));
  };
  try {
    std::thread(send).detach();
  } catch (const std::system_error& e) {
    // Out of threads: the alert is lost like any failed one; the pass goes on.
    tool::tally::note(Event::alertFailed);
    EE("sendTGMessage() err={}", std::string("start task: ") + e.what());
  }
}

std::string sendTGMessage(const std::string& title, const std::string& text) {
  const auto& cfg = config::GConfig;
  std::string message = "推流报警[" + title + "]\n" + text;
  std::string url = cfg.TgApi + "/bot" + cfg.TgToken + "/sendMessage";
  II("TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT [TG] 准备发送消息 -> chatID={}, text=推流报警[{}]\n{}",
     safe(cfg.TgChatID), safe(title), safe(text));
  std::string body = encodeTGMessage({cfg.TgChatID, message, "", false});
  platform::http::ClientOptions opts;
  opts.timeout = std::chrono::milliseconds(gTelegramTimeoutMs.load());
  opts.followRedirects = true;
  auto resp = platform::http::post(url, "application/json", body, opts);
  if (!resp.error.empty()) {
    std::string reason = maskToken(resp.error);
    tool::writeRecord("[TG] 发送失败: " + platform::logsafe::escape(reason));
    return "post msg: " + reason;
  }
  if (resp.status != 200) {
    EE("[TG] API错误, code: {}", resp.status);
    return "telegram API error, code: " + std::to_string(resp.status) +
           ", body: " + maskToken(resp.body);
  }
  return "";
}

}  // namespace tavro::sync
