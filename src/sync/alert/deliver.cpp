#include "sync/alert/deliver.hpp"

#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/logsafe.hpp"
#include "sync/alert/webhook.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

namespace tavro::sync {

using platform::logsafe::safe;
using tool::EE;
using tool::II;

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using namespace std::chrono_literals;

// Replies are judged on their first bytes; a peer sending megabytes gets
// them cut off, never read whole.
constexpr std::size_t kReplyLimit = 64u << 10;

// One message on its way: the alerts it stands for and its text.
struct batch {
  std::vector<queuedAlert> items;
  alertText text;
  bool folded = false;
  int attempts = 0;
  TimePoint notBefore{};
};

struct destination {
  std::string kind;  // "telegram" or the webhook's kind
  std::string name;  // "telegram" or "alertWebhooks[<i>]", never the address
  config::alertWebhook hook;
  std::string tgApi, tgToken, tgChatID;
  sendLimits limits;
  std::deque<queuedAlert> queue;
  std::optional<batch> current;
  std::deque<TimePoint> sends;  // requests of the last minute, oldest first
  TimePoint blockedUntil{};
  std::optional<TimePoint> lastFold;  // when the last digest was formed
  bool inFlight = false;
  bool dropping = false;  // since the last alert that found room
};

}  // namespace

struct senderState {
  explicit senderState(senderSettings s) : settings(s) {}
  const senderSettings settings;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<destination>> dests;
  std::map<std::string, destinationFigures> figures;  // by destination name
  int threads = 0;                                    // sender threads that have not ended
  // Joined when the set goes: a thread that has left its loop still runs
  // its thread-local destructors (curl's TLS library keeps state per
  // thread), which must not meet the process's own exit.
  std::vector<std::thread> workers;
  bool started = false;
  bool stopping = false;  // its owner goes: the threads end
  bool held = false;      // by a test
};

namespace {

using Sender = senderState;

// The agent's senders first, then those alertSenders made, newest last;
// the last is the one in use. Each thread holds its own set, so a set
// taken off here lives until its last thread ends.
std::mutex gSendersMutex;
std::vector<std::shared_ptr<Sender>>& senderSets() {
  static auto& sets =
      *new std::vector<std::shared_ptr<Sender>>{std::make_shared<Sender>(senderSettings{})};
  return sets;
}
std::shared_ptr<Sender> sender() {
  std::lock_guard lock(gSendersMutex);
  return senderSets().back();
}

destinationFigures& figuresOf(Sender& s, const destination& d) {
  auto& f = s.figures[d.name];
  f.destination = d.name;
  f.kind = d.kind;
  return f;
}

// When the budget next lets a request through.
TimePoint budgetReady(const destination& d, TimePoint now) {
  TimePoint at = now;
  auto bound = [&](std::int64_t limit, Clock::duration window) {
    if (limit <= 0 || d.sends.size() < static_cast<std::size_t>(limit)) return;
    TimePoint t = d.sends[d.sends.size() - static_cast<std::size_t>(limit)];
    if (now - t < window) at = std::max(at, t + window);
  };
  bound(d.limits.perSecond, 1s);
  bound(d.limits.perMinute, 60s);
  return at;
}

std::string oneLine(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// Messages the budget lets through in the next ten seconds: what a
// destination can carry before a wait makes an alert late.
std::int64_t soonBudget(const destination& d, TimePoint now) {
  std::int64_t n = std::int64_t{1} << 40;
  if (d.limits.perMinute > 0) {
    std::int64_t used = 0;
    for (auto t : d.sends)
      if (now - t < 60s) ++used;
    n = std::min(n, d.limits.perMinute - used);
  }
  if (d.limits.perSecond > 0) n = std::min(n, d.limits.perSecond * 10);
  return std::max<std::int64_t>(n, 1);
}

// The part of the budget kept for digests: once only this much is left, a
// fault that comes alone waits a little for others to join it, so that a
// mass fault arriving over a few check passes cannot spend the budget on
// its first streams and leave the rest waiting a minute.
std::int64_t reserveOf(const destination& d) {
  std::int64_t cap = 0;
  if (d.limits.perMinute > 0) cap = d.limits.perMinute;
  if (d.limits.perSecond > 0)
    cap = cap ? std::min(cap, d.limits.perSecond * 10) : d.limits.perSecond * 10;
  return cap ? std::max<std::int64_t>(1, cap / 2) : 0;
}

// Whether the names of the alerts waiting for `d` fill a message already:
// so many that they go at once, by name.
bool digestFull(const destination& d) {
  const std::size_t limit = messageLimit(d.kind);
  std::size_t length = 0;
  for (const auto& a : d.queue) {
    length += messageLength(d.kind, a.streamName) + 2;
    if (length >= limit) return true;
  }
  return false;
}

// Whether the next message should be the first alert alone: while the
// budget carries everything waiting and keeps its reserve, or carries it
// all and no further alert came for a second (a burst that fits).
bool sendAlone(const destination& d, TimePoint now) {
  // Within a minute of a digest the storm is not over: what waits joins
  // the next digest (a lone alert still reads as it always did).
  if (d.lastFold && now - *d.lastFold < 60s) return false;
  const auto waiting = static_cast<std::int64_t>(d.queue.size());
  const std::int64_t soon = soonBudget(d, now);
  if (waiting <= soon - reserveOf(d)) return true;
  return waiting <= soon && !d.queue.empty() && now - d.queue.back().queuedAt >= kSettleTime;
}

TimePoint readyAt(const destination& d, TimePoint now) {
  TimePoint at = std::max(budgetReady(d, now), d.blockedUntil);
  if (d.current) return std::max(at, d.current->notBefore);
  // Past the reserve a message goes when it is full or its first alert
  // has waited its gathering time.
  if (!d.queue.empty() && !sendAlone(d, now) && !digestFull(d)) {
    TimePoint gathered = d.queue.front().queuedAt + kGatherTime;
    if (static_cast<std::int64_t>(d.queue.size()) <= soonBudget(d, now))
      gathered = std::min(gathered, d.queue.back().queuedAt + kSettleTime);
    at = std::max(at, gathered);
  }
  return at;
}

// The next message for `d`: the first alert alone, exactly as it reads on
// its own, while the budget carries everything waiting; otherwise a digest
// of as many alerts of its kind as fit in one message, one line per
// stream with its rule's text, or, when even that would need more messages
// than the budget carries soon, the streams' names alone.
batch formBatch(destination& d, TimePoint now) {
  const std::int64_t soon = soonBudget(d, now);
  batch b;
  if (sendAlone(d, now) || d.queue.size() == 1) {
    b.items.push_back(std::move(d.queue.front()));
    d.queue.pop_front();
    const auto& a = b.items.front();
    b.text = {a.head, a.title, a.text, 1};
    return b;
  }
  const std::string head = d.queue.front().head, title = d.queue.front().title;
  const std::size_t limit = messageLimit(d.kind);
  // Room for the head line with the widest count it could show.
  const std::size_t headRoom = messageLength(d.kind, head + "[" + title + "] 共99999路\n");
  const std::size_t room = limit > headRoom + 16 ? limit - headRoom : 16;
  // The alerts that may join: of this head and title, and not of a stream
  // that has an alert of the other kind waiting before them, so no stream's
  // fault and recovery change places.
  std::vector<std::size_t> members;
  std::set<std::string> held;
  std::size_t linesLength = 0;
  for (std::size_t i = 0; i < d.queue.size(); ++i) {
    const auto& a = d.queue[i];
    if (a.head != head || a.title != title) {
      held.insert(a.streamName);
      continue;
    }
    if (held.count(a.streamName)) continue;
    members.push_back(i);
    linesLength += messageLength(d.kind, oneLine(a.text)) + 1;
  }
  const bool namesOnly =
      digestFull(d) || static_cast<std::int64_t>((linesLength + room - 1) / room) >
                           std::max<std::int64_t>(1, soon - 1);
  std::string text = namesOnly ? "推流名称: " : "";
  std::size_t used = messageLength(d.kind, text);
  std::vector<std::size_t> taken;
  for (std::size_t i : members) {
    const auto& a = d.queue[i];
    std::string piece = namesOnly ? oneLine(a.streamName) : oneLine(a.text);
    std::string sep = taken.empty() ? "" : (namesOnly ? ", " : "\n");
    std::size_t len = messageLength(d.kind, sep + piece);
    if (used + len > room) {
      if (!taken.empty()) break;
      piece = fitPrefix(d.kind, piece, room > used ? room - used : 0);
      len = messageLength(d.kind, piece);
    }
    text += sep + piece;
    used += len;
    taken.push_back(i);
  }
  std::deque<queuedAlert> rest;
  std::size_t next = 0;
  for (std::size_t i = 0; i < d.queue.size(); ++i) {
    if (next < taken.size() && taken[next] == i) {
      b.items.push_back(std::move(d.queue[i]));
      ++next;
    } else {
      rest.push_back(std::move(d.queue[i]));
    }
  }
  d.queue = std::move(rest);
  if (b.items.size() == 1) {
    const auto& a = b.items.front();
    b.text = {a.head, a.title, a.text, 1};
    return b;
  }
  b.folded = true;
  d.lastFold = now;
  b.text = {head, title, std::move(text), b.items.size()};
  return b;
}

struct attemptResult {
  replyVerdict verdict;
  std::string why;  // masked and bounded
};

attemptResult toTelegram(const destination& d, const alertText& m,
                         std::chrono::milliseconds timeout) {
  II("TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT [TG] 准备发送消息 -> chatID={}, text={}[{}]{}\n{}",
     safe(d.tgChatID), m.head, safe(m.title),
     m.streams > 1 ? " 共" + std::to_string(m.streams) + "路" : "", safe(m.text));
  platform::http::ClientOptions opts;
  opts.timeout = timeout;
  opts.followRedirects = true;
  opts.maxBody = kReplyLimit;
  auto resp =
      platform::http::post(d.tgApi + "/bot" + d.tgToken + "/sendMessage", "application/json",
                           encodeTGMessage(d.tgChatID, m.message()), opts);
  const auto rules = telegramMaskRules(d.tgToken);
  attemptResult r;
  if (!resp.error.empty()) {
    std::string reason = maskedExcerpt(resp.error, rules);
    tool::writeRecord("[TG] 发送失败: " + platform::logsafe::escape(reason));
    r.verdict = {replyKind::transient, 0, "no answer"};
    r.why = "post msg: " + reason;
  } else {
    r.verdict = judgeReply("telegram", resp.status, resp.body, resp.retryAfterSeconds);
    if (r.verdict.kind == replyKind::accepted) return r;
    EE("[TG] API错误, code: {}", resp.status);
    r.why = "telegram API error, code: " + std::to_string(resp.status) +
            ", body: " + maskedExcerpt(resp.body, rules);
  }
  EE("sendTGMessage() err={}", safe(r.why));
  return r;
}

attemptResult toWebhook(const destination& d, const alertText& m,
                        std::chrono::milliseconds timeout) {
  auto req = buildWebhookRequest(d.hook, m, platform::clock::unixNow() * 1000);
  platform::http::ClientOptions opts;
  opts.timeout = timeout;
  opts.followRedirects = false;  // a signed address is for its host alone
  opts.maxBody = kReplyLimit;
  auto resp = platform::http::post(req.url, "application/json", req.body, opts);
  const auto rules = webhookMaskRules(d.hook, req.url);
  attemptResult r;
  if (!resp.error.empty()) {
    r.verdict = {replyKind::transient, 0, "no answer"};
    r.why = maskedExcerpt(resp.error, rules);
  } else {
    r.verdict = judgeReply(d.kind, resp.status, resp.body, resp.retryAfterSeconds);
    if (r.verdict.kind != replyKind::accepted)
      r.why = r.verdict.why + ", body: " + maskedExcerpt(resp.body, rules);
  }
  noteWebhookRequest(d.kind, r.verdict.kind == replyKind::accepted);
  if (r.verdict.kind != replyKind::accepted)
    EE("alertWebhook() 发送失败, kind={}, to={}, entry={}, err={}", d.kind,
       safe(webhookShownAddress(d.hook.Url)), d.name, safe(r.why));
  return r;
}

// Names for a line, at most a few dozen of them.
std::string namesOf(const std::vector<queuedAlert>& items) {
  std::string out;
  std::size_t shown = 0;
  for (const auto& a : items) {
    if (shown == 30) {
      out += ", …";
      break;
    }
    out += (shown++ ? ", " : "") + a.streamName;
  }
  return out;
}

void tallyTelegram(const destination& d, const batch& b, bool sent) {
  using tool::tally::Event;
  if (d.kind != "telegram") return;
  for (const auto& a : b.items)
    tool::tally::note(sent ? (a.recovery ? Event::recoverySent : Event::alertSent)
                           : (a.recovery ? Event::recoveryFailed : Event::alertFailed));
}

// Under the lock: what the answer means for the message and the destination.
void settle(Sender& s, destination& d, attemptResult r, TimePoint now) {
  d.inFlight = false;
  if (!d.current) return;
  auto& f = figuresOf(s, d);
  batch& b = *d.current;
  auto giveUp = [&] {
    ++f.givenUp;
    tallyTelegram(d, b, false);
    EE("alertSend() 已放弃, to={}, 共{}路 ({}), tries={}, err={}", d.name, b.items.size(),
       safe(namesOf(b.items)), b.attempts, safe(r.why));
    d.current.reset();
  };
  switch (r.verdict.kind) {
    case replyKind::accepted:
      ++f.sent;
      if (b.folded) f.folded += static_cast<std::int64_t>(b.items.size());
      tallyTelegram(d, b, true);
      d.current.reset();
      break;
    case replyKind::slowDown: {
      // Nothing more until the time it named; the alerts wait in front of
      // the queue and may then go out folded with those behind them.
      ++f.refused;
      d.blockedUntil = now + std::chrono::seconds(r.verdict.waitSeconds);
      EE("alertSend() to={} asks to wait {}s, {} alerts wait", d.name, r.verdict.waitSeconds,
         d.queue.size() + b.items.size());
      for (auto it = b.items.rbegin(); it != b.items.rend(); ++it)
        d.queue.push_front(std::move(*it));
      d.current.reset();
      break;
    }
    case replyKind::transient:
      if (b.attempts > kSendRetries) {
        giveUp();
      } else {
        ++f.retried;
        b.notBefore = now + std::chrono::seconds(std::int64_t{1} << b.attempts);
      }
      break;
    case replyKind::refused:
      ++f.refused;
      giveUp();
      break;
  }
}

void senderLoop(const std::shared_ptr<Sender>& set) {
  Sender& s = *set;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.stopping) {
      --s.threads;
      s.cv.notify_all();
      return;
    }
    TimePoint now = platform::clock::steadyNow();
    std::shared_ptr<destination> pick;
    TimePoint pickAt = TimePoint::max(), earliest = TimePoint::max();
    for (auto& [key, d] : s.dests) {
      if (s.held || d->inFlight || (!d->current && d->queue.empty())) continue;
      TimePoint at = readyAt(*d, now);
      if (at <= now && at < pickAt) {
        pick = d;
        pickAt = at;
      } else if (at > now) {
        earliest = std::min(earliest, at);
      }
    }
    if (!pick) {
      // Every wait is timed: the clock is read again at least every 5 s.
      auto wait = earliest == TimePoint::max() ? Clock::duration(5s)
                                               : std::min<Clock::duration>(earliest - now, 5s);
      s.cv.wait_for(lock, std::max<Clock::duration>(wait, 1ms));
      continue;
    }
    destination& d = *pick;
    if (!d.current) d.current = formBatch(d, now);
    while (!d.sends.empty() && now - d.sends.front() >= 60s) d.sends.pop_front();
    d.sends.push_back(now);
    ++d.current->attempts;
    d.inFlight = true;
    // The request runs without the lock, on copies: a reload or another
    // sender changes nothing under it.
    destination snapshot;
    snapshot.kind = d.kind;
    snapshot.name = d.name;
    snapshot.hook = d.hook;
    snapshot.tgApi = d.tgApi;
    snapshot.tgToken = d.tgToken;
    snapshot.tgChatID = d.tgChatID;
    alertText text = d.current->text;
    lock.unlock();
    attemptResult r = snapshot.kind == "telegram"
                          ? toTelegram(snapshot, text, s.settings.telegramTimeout)
                          : toWebhook(snapshot, text, s.settings.webhookTimeout);
    lock.lock();
    settle(s, d, std::move(r), platform::clock::steadyNow());
    s.cv.notify_all();
  }
}

}  // namespace

sendLimits publishedLimits(std::string_view kind) {
  if (kind == "telegram" || kind == "dingtalk" || kind == "wecom") return {0, 20};
  if (kind == "feishu") return {5, 100};
  if (kind == "slack") return {1, 0};
  return {};
}

sendLimits limitsOf(std::string_view kind, std::int64_t perSecond, std::int64_t perMinute) {
  sendLimits published = publishedLimits(kind);
  auto pick = [](std::int64_t setting, std::int64_t fallback) {
    return setting == 0 ? fallback : std::max<std::int64_t>(setting, 0);
  };
  return {pick(perSecond, published.perSecond), pick(perMinute, published.perMinute)};
}

bool startAlertSenders() {
  auto set = sender();
  auto& s = *set;
  {
    std::lock_guard lock(s.mu);
    if (s.started) return true;
    s.started = true;
  }
  for (int i = 0; i < kAlertSenders; ++i) {
    {
      std::lock_guard lock(s.mu);
      ++s.threads;
    }
    try {
      std::thread worker([set] { senderLoop(set); });
      std::lock_guard lock(s.mu);
      s.workers.push_back(std::move(worker));
    } catch (const std::system_error&) {
      std::lock_guard lock(s.mu);
      --s.threads;
      return false;
    }
  }
  return true;
}

std::size_t queueAlert(const queuedAlert& a, const config::configure& cfg) {
  using tool::tally::Event;
  struct target {
    std::string key;
    destination d;
  };
  std::vector<target> targets;
  if (!cfg.TgToken.empty() && !cfg.TgChatID.empty()) {
    destination d;
    d.kind = "telegram";
    d.name = "telegram";
    d.tgApi = cfg.TgApi;
    d.tgToken = cfg.TgToken;
    d.tgChatID = cfg.TgChatID;
    d.limits = limitsOf("telegram", 0, cfg.TgPerMinute);
    targets.push_back({"telegram\n" + cfg.TgApi + "\n" + cfg.TgToken + "\n" + cfg.TgChatID, d});
  }
  for (std::size_t i = 0; i < cfg.AlertWebhooks.size(); ++i) {
    const auto& h = cfg.AlertWebhooks[i];
    destination d;
    d.kind = h.Kind;
    d.name = "alertWebhooks[" + std::to_string(i) + "]";
    d.hook = h;
    d.limits = limitsOf(h.Kind, h.PerSecond, h.PerMinute);
    targets.push_back({"webhook\n" + h.Kind + "\n" + h.Url + "\n" + h.Secret, d});
  }
  auto set = sender();
  auto& s = *set;
  const TimePoint now = platform::clock::steadyNow();
  std::size_t taken = 0;
  std::vector<std::string> told;  // destinations whose run of drops starts now
  std::size_t waiting = 0;
  {
    std::lock_guard lock(s.mu);
    for (auto& t : targets) {
      auto& slot = s.dests[t.key];
      if (!slot) slot = std::make_shared<destination>(t.d);
      destination& d = *slot;
      // A reload may move an entry or change its limits, never its address.
      d.name = t.d.name;
      d.limits = t.d.limits;
      auto& f = figuresOf(s, d);
      if (d.queue.size() >= s.settings.queueLimit) {
        ++f.dropped;
        if (d.kind == "telegram")
          tool::tally::note(a.recovery ? Event::recoveryDropped : Event::alertDropped);
        if (!d.dropping) {
          told.push_back(d.name);
          waiting = d.queue.size();
        }
        d.dropping = true;
        continue;
      }
      d.dropping = false;
      d.queue.push_back(a);
      d.queue.back().queuedAt = now;
      ++taken;
    }
    // Destinations that were idle a minute and hold nothing are forgotten,
    // so settings that changed leave no state behind.
    for (auto it = s.dests.begin(); it != s.dests.end();) {
      const auto& d = *it->second;
      bool idle = !d.inFlight && !d.current && d.queue.empty() && now >= d.blockedUntil &&
                  (d.sends.empty() || now - d.sends.back() >= 60s);
      it = idle ? s.dests.erase(it) : std::next(it);
    }
  }
  if (taken) s.cv.notify_all();
  // One line for a run of drops; the counter has the rest.
  for (const auto& name : told)
    EE("TgMessage() alert queue full ({} waiting) for {}: alert of {} dropped, and the following "
       "ones until there is room",
       waiting, name, safe(a.streamName));
  return taken;
}

std::vector<destinationFigures> alertDestinationFigures() {
  const auto cfg = config::Current();
  auto set = sender();
  auto& s = *set;
  std::lock_guard lock(s.mu);
  TimePoint now = platform::clock::steadyNow();
  std::vector<destinationFigures> out;
  std::map<std::string, destinationFigures> figures = s.figures;
  for (auto& [name, f] : figures) {
    f.waiting = 0;
    f.blockedSeconds = 0;
  }
  for (const auto& [key, d] : s.dests) {
    auto& f = figures[d->name];
    f.destination = d->name;
    f.kind = d->kind;
    f.waiting +=
        static_cast<std::int64_t>(d->queue.size() + (d->current ? d->current->items.size() : 0));
    if (d->blockedUntil > now)
      f.blockedSeconds =
          std::max(f.blockedSeconds, std::chrono::duration<double>(d->blockedUntil - now).count());
  }
  // Destinations the settings name show from the start, at zero, so a
  // dashboard sees them before their first alert.
  if (!cfg.TgToken.empty() && !cfg.TgChatID.empty() && !figures.count("telegram"))
    figures["telegram"] = {"telegram", "telegram"};
  for (std::size_t i = 0; i < cfg.AlertWebhooks.size(); ++i) {
    std::string name = "alertWebhooks[" + std::to_string(i) + "]";
    if (!figures.count(name)) figures[name] = {name, cfg.AlertWebhooks[i].Kind};
  }
  for (auto& [name, f] : figures) out.push_back(f);
  return out;
}

alertSenders::alertSenders(senderSettings settings) : state_(std::make_shared<Sender>(settings)) {
  std::lock_guard lock(gSendersMutex);
  senderSets().push_back(state_);
}

alertSenders::~alertSenders() {
  {
    std::lock_guard lock(gSendersMutex);
    std::erase(senderSets(), state_);
  }
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  s.cv.notify_all();
  // A request that runs ends within its time-out, and its thread then
  // sees the stop. A thread still out after that holds the set itself, so
  // giving up the wait leaves nothing dangling.
  bool ended = s.cv.wait_for(lock, s.settings.telegramTimeout + s.settings.webhookTimeout + 5s,
                             [&] { return s.threads == 0; });
  std::vector<std::thread> workers = std::move(s.workers);
  lock.unlock();
  for (auto& w : workers) {
    if (ended)
      w.join();
    else
      w.detach();
  }
}

bool alertSenders::idleForTest() const {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  TimePoint now = platform::clock::steadyNow();
  for (const auto& [key, d] : s.dests) {
    if (d->inFlight) return false;
    if ((d->current || !d->queue.empty()) && readyAt(*d, now) <= now) return false;
  }
  return true;
}

void alertSenders::holdForTest(bool held) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  s.held = held;
  s.cv.notify_all();
}

void alertSenders::wakeForTest() {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  s.cv.notify_all();
}

}  // namespace tavro::sync
