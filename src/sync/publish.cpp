#include "sync/publish.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/logsafe.hpp"
#include "sync/webhook.hpp"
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
// Monotonic seconds of the last fault alert let through, keyed by stream name rather than station
// address: streams with the same name share one quiet period.
std::map<std::string, std::int64_t>& mStreamAlarmTime = *new std::map<std::string, std::int64_t>;

// Atomic because detached send threads read it without a lock.
std::atomic<long long> gTelegramTimeoutMs{30000};

}  // namespace

void setTelegramTimeoutForTest(std::chrono::milliseconds timeout) {
  gTelegramTimeoutMs = timeout.count();
}

std::string maskToken(std::string_view text) {
  const std::string token = config::Current().TgToken;
  std::string out(text);
  // An empty token would match at every position, and the loop below would insert masks without
  // end.
  if (token.empty()) return out;
  // The search resumes behind the inserted mask, so replaced text is not scanned again. With token
  // "ab", "xabyab" becomes "x******yab" and the next search starts at index 7.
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

namespace {

// Splits at commas; duplicates collapse in the set. "a,,b c" gives "a" and "b c", and an empty
// setting gives no entries.
std::set<std::string> whitelistEntries(const std::string& list) {
  std::set<std::string> entries;
  // Pieces keep their blanks; an empty piece is skipped, since every name
  // contains the empty text and one would hold back every alert.
  for (std::size_t from = 0;;) {
    auto comma = list.find(',', from);
    auto piece = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!piece.empty()) entries.insert(std::move(piece));
    // Tested after the insert, since the last piece has no comma behind it.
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

void sendFromTask(const std::string& title, const std::string& text, std::string_view head,
                  tool::tally::Event sent, tool::tally::Event failed) {
  auto send = [title, text, head, sent, failed] {
    if (auto cfg = config::Current(); !cfg.TgToken.empty() && !cfg.TgChatID.empty()) {
      auto err = sendTGMessage(title, text, head);
      tool::tally::note(err.empty() ? sent : failed);
      if (!err.empty()) EE("sendTGMessage() err={}", safe(err));
    }
    sendAlertWebhooks({std::string(head), title, text});
  };
  try {
    std::thread(send).detach();
  } catch (const std::system_error& e) {
    // Out of threads: the alert is lost like any failed one; the pass goes on.
    tool::tally::note(failed);
    EE("sendTGMessage() err={}", std::string("start task: ") + e.what());
  }
}

}  // namespace

void reloadWhitelist() {
  // Parsed before locking, so a gate check waits only for the move.
  auto entries = whitelistEntries(config::Current().TgWhitelist);
  std::lock_guard lock(mStreamWhitelistMutex);
  mStreamWhitelist = std::move(entries);
}

void initPublish() {
  reloadWhitelist();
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
    // With TgFreq 60 and an alert at 100, one at 159 is held back and one at 160 goes out.
    if (auto it = mStreamAlarmTime.find(streamName);
        it != mStreamAlarmTime.end() && now - it->second < cfg.TgFreq) {
      tool::tally::note(Event::alertHeldBack);
      return false;
    }
    // Stored under the same lock as the test, so two callers cannot both pass for one stream. It
    // is set before the send, so a failed send uses up the quiet period too.
    mStreamAlarmTime[streamName] = now;
  }
  sendFromTask(title, text, kAlertHead, Event::alertSent, Event::alertFailed);
  return true;
}

std::string recoveryText(const std::string& streamName, std::int64_t outageSeconds) {
  if (outageSeconds < 0) outageSeconds = 0;
  // Minutes are not folded into hours and seconds are padded to two digits: 125 gives "2:05", 3725
  // gives "62:05".
  std::string seconds = std::to_string(outageSeconds % 60);
  if (seconds.size() < 2) seconds.insert(0, "0");
  return "推流名称[" + streamName +
         "]: 已恢复正常，中断时长=" + std::to_string(outageSeconds / 60) + ":" + seconds;
}

void TgRecovery(const std::string& streamName, const std::string& title,
                std::int64_t outageSeconds) {
  using tool::tally::Event;
  if (!gateOpen(config::Current(), streamName)) return tool::tally::note(Event::recoveryHeldBack);
  sendFromTask(title, recoveryText(streamName, outageSeconds), kRecoveryHead, Event::recoverySent,
               Event::recoveryFailed);
}

std::string sendTGMessage(const std::string& title, const std::string& text,
                          std::string_view head) {
  // Read again on the send thread: a reload after the gate decided applies to this message.
  const auto cfg = config::Current();
  std::string message = std::string(head) + "[" + title + "]\n" + text;
  std::string url = cfg.TgApi + "/bot" + cfg.TgToken + "/sendMessage";
  II("TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT [TG] 准备发送消息 -> chatID={}, text={}[{}]\n{}",
     safe(cfg.TgChatID), head, safe(title), safe(text));
  // With no parse mode the chat shows plain text, so stream names need no markup escaping.
  std::string body = encodeTGMessage({cfg.TgChatID, message, "", false});
  platform::http::ClientOptions opts;
  opts.timeout = std::chrono::milliseconds(gTelegramTimeoutMs.load());
  opts.followRedirects = true;
  auto resp = platform::http::post(url, "application/json", body, opts);
  if (!resp.error.empty()) {
    // The request URL contains the token and an error text may quote it, so it is masked before
    // being logged or returned.
    std::string reason = maskToken(resp.error);
    tool::writeRecord("[TG] 发送失败: " + platform::logsafe::escape(reason));
    return "post msg: " + reason;
  }
  if (resp.status != 200) {
    EE("[TG] API错误, code: {}", resp.status);
    // The reply body goes only into the returned error, which the send task logs; the line above
    // carries just the status.
    return "telegram API error, code: " + std::to_string(resp.status) +
           ", body: " + maskToken(resp.body);
  }
  return "";
}

}  // namespace tavro::sync
