#include "sync/alert/publish.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/logsafe.hpp"
#include "platform/threads.hpp"
#include "sync/alert/webhook.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace tavro::sync {

using platform::logsafe::safe;
using tool::EE;
using tool::II;

namespace {

// Lives until exit: the sender thread is never joined.
std::mutex& mStreamWhitelistMutex = *new std::mutex;
std::set<std::string>& mStreamWhitelist = *new std::set<std::string>;
std::mutex& mStreamAlarmTimeMutex = *new std::mutex;
std::map<std::string, std::int64_t>& mStreamAlarmTime = *new std::map<std::string, std::int64_t>;

std::atomic<long long> gTelegramTimeoutMs{30000};

}  // namespace

void setTelegramTimeoutForTest(std::chrono::milliseconds timeout) {
  gTelegramTimeoutMs = timeout.count();
}

namespace {

std::string maskTokenOf(std::string_view text, const std::string& token) {
  std::string out(text);
  if (token.empty()) return out;
  for (auto at = out.find(token); at != std::string::npos;
       at = out.find(token, at + kTokenMask.size()))
    out.replace(at, token.size(), kTokenMask);
  return out;
}

}  // namespace

std::string maskToken(std::string_view text) {
  return maskTokenOf(text, config::Current().TgToken);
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

namespace {

std::set<std::string> whitelistEntries(const std::string& list) {
  std::set<std::string> entries;
  // Pieces keep their blanks; an empty piece is skipped, since every name
  // contains the empty text and one would hold back every alert.
  for (std::size_t from = 0;;) {
    auto comma = list.find(',', from);
    auto piece = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!piece.empty()) entries.insert(std::move(piece));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return entries;
}

// The part of the gate that fault and recovery alerts share: the switch,
// the settings and the whitelist.
bool gateOpen(const config::configure& cfg, const std::string& streamName) {
  if (cfg.TgEnable != 1) return false;
  // Webhooks alone are enough to alert; Telegram is then left out.
  if ((cfg.TgToken.empty() || cfg.TgChatID.empty()) && cfg.AlertWebhooks.empty()) {
    EE("TgMessage() TgToken={}, TgChatID={}", cfg.TgToken.empty() ? "" : kTokenMask,
       safe(cfg.TgChatID));
    return false;
  }
  if (streamName.empty()) return false;
  std::lock_guard lock(mStreamWhitelistMutex);
  for (const auto& entry : mStreamWhitelist)
    if (streamName.find(entry) != std::string::npos) return false;
  return true;
}

// Destinations: one function each, called in turn by the sender thread for
// every alert. Each sends, counts and logs its own result; one that is slow
// delays the others' copies of the same alert, never the caller.
void toTelegram(const Alert& a) {
  using tool::tally::Event;
  // Webhooks alone may be set: Telegram is then left out.
  if (a.settings.TgToken.empty() || a.settings.TgChatID.empty()) return;
  auto err = sendTGMessage(a.settings, a.title, a.text, a.head);
  tool::tally::note(err.empty() ? (a.recovery ? Event::recoverySent : Event::alertSent)
                                : (a.recovery ? Event::recoveryFailed : Event::alertFailed));
  if (!err.empty()) EE("sendTGMessage() err={}", safe(err));
}

void toWebhooks(const Alert& a) {
  sendAlertWebhooks({std::string(a.head), a.title, a.text});
}

constexpr void (*kDestinations[])(const Alert&) = {toTelegram, toWebhooks};

// The alerts waiting for the sender. One sender keeps them in the order
// they were let through; the queue's bound keeps a mass fault from holding
// thousands of them, and nobody ever waits for it.
struct Outbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Alert> queue;
  std::size_t limit = kAlertQueueLimit;
  bool senderUp = false, senderStarting = false;
  bool dropping = false;  // since the last alert that found room
};
Outbox& outbox() {
  static Outbox& o = *new Outbox;
  return o;
}

void senderLoop() {
  auto& o = outbox();
  for (;;) {
    Alert a;
    {
      std::unique_lock lock(o.mu);
      o.cv.wait(lock, [&] { return !o.queue.empty(); });
      a = std::move(o.queue.front());
      o.queue.pop_front();
    }
    for (auto send : kDestinations) send(a);
  }
}

// Queues an alert for the sender; never waits. False when it was dropped.
bool enqueue(Alert a) {
  using tool::tally::Event;
  auto& o = outbox();
  std::size_t waiting = 0;
  bool dropped = false, tell = false, start = false;
  {
    std::lock_guard lock(o.mu);
    start = !o.senderUp && !o.senderStarting;
    o.senderStarting = o.senderStarting || start;
    if (o.queue.size() >= o.limit) {
      dropped = true;
      tell = !o.dropping;
      o.dropping = true;
      waiting = o.queue.size();
    } else {
      o.dropping = false;
      o.queue.push_back(std::move(a));
      o.cv.notify_one();
    }
  }
  if (start) {
    // Until a thread can be had the alerts wait; the next one tries again.
    bool up = platform::threads::startDetached(senderLoop);
    {
      std::lock_guard lock(o.mu);
      o.senderStarting = false;
      o.senderUp = up;
    }
    if (!up) EE("sendTGMessage() err=start task: out of threads, alerts wait in the queue");
  }
  if (!dropped) return true;
  tool::tally::note(a.recovery ? Event::recoveryDropped : Event::alertDropped);
  // One line for a run of drops; the counter has the rest.
  if (tell)
    EE("TgMessage() alert queue full ({} waiting): alert of {} dropped, and the following ones "
       "until there is room",
       waiting, safe(a.streamName));
  return false;
}

}  // namespace

void reloadWhitelist() {
  auto entries = whitelistEntries(config::Current().TgWhitelist);
  std::lock_guard lock(mStreamWhitelistMutex);
  mStreamWhitelist = std::move(entries);
}

void initPublish() {
  reloadWhitelist();
  // The whitelist is derived from its key: a reload that changes the key
  // rebuilds it, keeping the alert times.
  static std::once_flag whitelistStep;
  std::call_once(whitelistStep, [] {
    config::onApply("tgWhitelist", [](const config::configure&) { reloadWhitelist(); });
  });
  std::lock_guard lock(mStreamAlarmTimeMutex);
  mStreamAlarmTime.clear();
}

bool TgMessage(const std::string& streamName, const std::string& title, const std::string& text) {
  using tool::tally::Event;
  const auto cfg = config::Current();
  if (!gateOpen(cfg, streamName)) {
    tool::tally::note(Event::alertHeldBack);
    return false;
  }
  {
    std::lock_guard lock(mStreamAlarmTimeMutex);
    // The quiet period is an interval: a step of the wall clock must neither
    // silence a stream for an hour nor let a burst of alerts through.
    std::int64_t now = platform::clock::monoNow();
    if (auto it = mStreamAlarmTime.find(streamName);
        it != mStreamAlarmTime.end() && now - it->second < cfg.TgFreq) {
      tool::tally::note(Event::alertHeldBack);
      return false;
    }
    mStreamAlarmTime[streamName] = now;
  }
  return enqueue(
      Alert{streamName, title, text, kAlertHead, false, platform::clock::unixNow(), cfg});
}

std::string recoveryText(const std::string& streamName, std::int64_t outageSeconds) {
  if (outageSeconds < 0) outageSeconds = 0;
  std::string seconds = std::to_string(outageSeconds % 60);
  if (seconds.size() < 2) seconds.insert(0, "0");
  return "推流名称[" + streamName +
         "]: 已恢复正常，中断时长=" + std::to_string(outageSeconds / 60) + ":" + seconds;
}

void TgRecovery(const std::string& streamName, const std::string& title,
                std::int64_t outageSeconds) {
  using tool::tally::Event;
  auto cfg = config::Current();
  if (!gateOpen(cfg, streamName)) return tool::tally::note(Event::recoveryHeldBack);
  enqueue(Alert{streamName, title, recoveryText(streamName, outageSeconds), kRecoveryHead, true,
                platform::clock::unixNow(), std::move(cfg)});
}

std::string sendTGMessage(const std::string& title, const std::string& text,
                          std::string_view head) {
  return sendTGMessage(config::Current(), title, text, head);
}

std::string sendTGMessage(const config::configure& cfg, const std::string& title,
                          const std::string& text, std::string_view head) {
  std::string message = std::string(head) + "[" + title + "]\n" + text;
  std::string url = cfg.TgApi + "/bot" + cfg.TgToken + "/sendMessage";
  II("TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT [TG] 准备发送消息 -> chatID={}, text={}[{}]\n{}",
     safe(cfg.TgChatID), head, safe(title), safe(text));
  std::string body = encodeTGMessage({cfg.TgChatID, message, "", false});
  platform::http::ClientOptions opts;
  opts.timeout = std::chrono::milliseconds(gTelegramTimeoutMs.load());
  opts.followRedirects = true;
  auto resp = platform::http::post(url, "application/json", body, opts);
  if (!resp.error.empty()) {
    // The token the request was sent with, which a reload may have changed.
    std::string reason = maskTokenOf(resp.error, cfg.TgToken);
    tool::writeRecord("[TG] 发送失败: " + platform::logsafe::escape(reason));
    return "post msg: " + reason;
  }
  if (resp.status != 200) {
    EE("[TG] API错误, code: {}", resp.status);
    return "telegram API error, code: " + std::to_string(resp.status) +
           ", body: " + maskTokenOf(resp.body, cfg.TgToken);
  }
  return "";
}

void setAlertQueueLimitForTest(std::size_t limit) {
  auto& o = outbox();
  std::lock_guard lock(o.mu);
  o.limit = limit;
}

}  // namespace tavro::sync
