#pragma once
// The alert sender: every destination (the Telegram chat, each entry of
// alertWebhooks) has its own bounded queue, its own budget of messages a
// second and a minute, and its own "not before" time when it asked to be
// left alone. A small fixed pool of sender threads, made at start, serves
// whichever destination may be sent to next, one request at a time per
// destination, so a slow or refusing one never delays another. When more
// alerts wait for a destination than its budget lets through soon, they go
// out folded into digests that name every stream they stand for.

#include "config/config.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::sync {

/// One alert let through the gate, as each destination queues it.
struct queuedAlert {
  std::string streamName;
  std::string head;   ///< "推流报警" or "推流恢复"
  std::string title;  ///< the node's host
  std::string text;   ///< the rule's description, or the recovery text
  bool recovery = false;
  std::chrono::steady_clock::time_point queuedAt{};  ///< set when queued
};

/// Messages a second and a minute; 0 is no limit.
struct sendLimits {
  std::int64_t perSecond = 0;
  std::int64_t perMinute = 0;
};

/// The vendors' published limits: Telegram 20 a minute into one chat,
/// DingTalk and WeCom 20 a minute per robot, Feishu 5 a second and 100 a
/// minute, Slack 1 a second, json none.
sendLimits publishedLimits(std::string_view kind);

/// The limits of a destination from its settings: 0 takes the published
/// one, a negative value none.
sendLimits limitsOf(std::string_view kind, std::int64_t perSecond, std::int64_t perMinute);

/// How many alerts may wait for one destination; more are dropped.
inline constexpr std::size_t kAlertQueueLimit = 4096;
/// The sender threads, however many destinations there are.
inline constexpr int kAlertSenders = 4;
/// Tries after the first for a message that found no answer or a server
/// fault, 2, 4 and 8 seconds apart; then it is given up.
inline constexpr int kSendRetries = 3;

/// How long an alert may wait for others to join it in a digest once the
/// destination's budget is down to its reserve (a quarter of a minute's).
inline constexpr std::chrono::seconds kGatherTime{5};
/// How long no further alert must come before a burst that the budget
/// carries whole, reserve included, goes out one message per stream.
inline constexpr std::chrono::seconds kSettleTime{1};

/// What the senders work with; the defaults are the agent's.
struct senderSettings {
  std::chrono::milliseconds telegramTimeout{30000};  ///< a whole exchange with the Bot API
  std::chrono::milliseconds webhookTimeout{10000};   ///< a whole exchange with a webhook
  std::size_t queueLimit = kAlertQueueLimit;         ///< alerts that may wait per destination
};

struct senderState;

/// Makes the threads of the senders in use (the agent's, or the newest
/// alertSenders alive), once. False when the system has none to give.
bool startAlertSenders();

/// Queues `a` for every destination `cfg` names (the settings the gate
/// saw, which the sender keeps to). Never waits for the network. Returns
/// how many destinations took it; a full queue drops it, counted, with one
/// line for a run of drops.
std::size_t queueAlert(const queuedAlert& a, const config::configure& cfg);

/// Per destination since start: messages taken, alerts folded into
/// digests, tries again, refusals, messages given up, alerts dropped on a
/// full queue, alerts waiting, and the seconds until it will be sent to
/// again (after it asked to wait).
struct destinationFigures {
  std::string destination;  ///< "telegram" or "alertWebhooks[<i>]"
  std::string kind;         ///< "telegram" or the webhook's kind
  std::int64_t sent = 0, folded = 0, retried = 0, refused = 0, givenUp = 0, dropped = 0;
  std::int64_t waiting = 0;
  double blockedSeconds = 0;
};
std::vector<destinationFigures> alertDestinationFigures();

/// A whole set of senders of its own: destinations, queues, budgets,
/// figures and, once started, threads. The agent's set lives until exit;
/// while one of these lives, alerts queue to it, the figures are its own and
/// startAlertSenders starts it, so a fresh one starts from nothing. Going,
/// it lets the requests that run end (each within its time-out) and its
/// threads with them, and starts no other, so nothing is sent after it.
class alertSenders {
 public:
  explicit alertSenders(senderSettings settings = {});
  ~alertSenders();
  alertSenders(const alertSenders&) = delete;
  alertSenders& operator=(const alertSenders&) = delete;

  /// While held, the threads start no request (a burst can be queued whole,
  /// as one check pass queues it on a fast machine); for tests.
  void holdForTest(bool held);
  /// Wakes the threads after a test moved the clock.
  void wakeForTest();
  /// No request runs and none is due at the clock's present time.
  bool idleForTest() const;

 private:
  std::shared_ptr<senderState> state_;
};

}  // namespace tavro::sync
