#include "sync/alert/publish.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/logsafe.hpp"
#include "sync/alert/deliver.hpp"
#include "sync/alert/webhook.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace tavro::sync {

using platform::logsafe::safe;
using tool::EE;

namespace {

// Lives until exit: the sender threads are never joined.
std::mutex& mStreamWhitelistMutex = *new std::mutex;
std::set<std::string>& mStreamWhitelist = *new std::set<std::string>;
std::mutex& mStreamAlarmTimeMutex = *new std::mutex;
std::map<std::string, std::int64_t>& mStreamAlarmTime = *new std::map<std::string, std::int64_t>;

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
  {
    std::lock_guard lock(mStreamAlarmTimeMutex);
    mStreamAlarmTime.clear();
  }
  // The senders exist before the first alert can need them; without them
  // no alert would ever leave, which an agent must not hide.
  if (!startAlertSenders()) {
    EE("initPublish() alert senders not started: out of threads");
    tool::exitAfterLine("###### tavro exit...", 1);
  }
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
  return queueAlert({streamName, std::string(kAlertHead), title, text, false}, cfg) > 0;
}

std::string recoveryText(const std::string& streamName, std::int64_t outageSeconds) {
  if (outageSeconds < 0) outageSeconds = 0;
  std::string seconds = std::to_string(outageSeconds % 60);
  if (seconds.size() < 2) seconds.insert(0, "0");
  return "推流名称[" + streamName +
         "]: 已恢复正常，中断时长=" + std::to_string(outageSeconds / 60) + ":" + seconds;
}

bool TgRecovery(const std::string& streamName, const std::string& title,
                std::int64_t outageSeconds) {
  using tool::tally::Event;
  auto cfg = config::Current();
  if (!gateOpen(cfg, streamName)) {
    tool::tally::note(Event::recoveryHeldBack);
    return false;
  }
  return queueAlert({streamName, std::string(kRecoveryHead), title,
                     recoveryText(streamName, outageSeconds), true},
                    cfg) > 0;
}

}  // namespace tavro::sync
