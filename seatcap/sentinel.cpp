/*
 * Finds the Redis primary of a named master by asking the sentinels, and keeps the answer current.
 * One thread searches while no primary is known or the known one is suspected, and when following
 * is on it also listens for switch messages between searches. Both paths open a link to the named
 * node before adopt() takes it. Readers get the node with an epoch from current() and hand that
 * epoch back to suspect() when the node fails them, which wakes the thread. mu_ guards the shared
 * answer; searchMu_ lets one thread at a time search.
 */
#include "sentinel.hpp"

#include "platform/text.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>

namespace seatcap {

namespace {

using Clock = std::chrono::steady_clock;

// A sentinel that went away is replaced by the next after this long.
constexpr std::chrono::milliseconds kResubscribe{1000};

LinkSetup sentinelSetup(const SentinelOptions& o, const RedisNode& sentinel) {
  LinkSetup s;
  s.node = sentinel;
  s.password = o.sentinelPassword;
  s.auth = !o.sentinelPassword.empty();
  s.setting = "redis_sentinel_password";
  s.timeout = o.timeout;
  return s;
}

// Returns "" and fills `out`, or a reason with `out` untouched; the port must parse and lie in
// 1..65535.
std::string nodeFrom(const redisReply& host, const redisReply& port, RedisNode& out) {
  auto n = platform::text::parseInt(replyText(port));
  if (host.type != REDIS_REPLY_STRING || replyText(host).empty() || !n.error.empty() ||
      n.value < 1 || n.value > 65535)
    return "an address that is not one";
  out = {std::string(replyText(host)), static_cast<int>(n.value)};
  return "";
}

}  // namespace

std::string primaryFromReply(const redisReply& r, const RedisNode& sentinel,
                             std::string_view masterName, RedisNode& out) {
  if (r.type == REDIS_REPLY_ARRAY && r.elements == 2) {
    std::string error = nodeFrom(*r.element[0], *r.element[1], out);
    if (error.empty()) return "";
    return fmt::format("sentinel {} answered {}", sentinel.text(), error);
  }
  if (r.type == REDIS_REPLY_ERROR)
    return fmt::format("sentinel {}: {}", sentinel.text(), replyText(r));
  // Reached by any other shape too, such as the nil a sentinel returns for a name it does not
  // monitor.
  return fmt::format("sentinel {} does not know {}", sentinel.text(),
                     platform::text::quote(masterName));
}

bool switchFromMessage(const redisReply& r, std::string_view masterName, RedisNode& out) {
  // "message", "+switch-master", "<name> <old ip> <old port> <new ip> <new port>"
  if (r.type != REDIS_REPLY_ARRAY || r.elements != 3) return false;
  // "main a 6379 b 6380" splits into five fields, and for the name "main" gives node b with port
  // 6380. The channel carries the switches of every master the sentinel monitors, so the name must
  // match.
  auto fields = platform::text::splitFields(replyText(*r.element[2]));
  if (fields.size() != 5 || fields[0] != masterName) return false;
  auto port = platform::text::parseInt(fields[4]);
  if (!port.error.empty() || port.value < 1 || port.value > 65535) return false;
  out = {std::string(fields[3]), static_cast<int>(port.value)};
  return true;
}

std::string askSentinels(const SentinelOptions& o, std::size_t& first, RedisNode& out) {
  const auto& sentinels = o.target.sentinels;
  std::string errors;
  for (std::size_t i = 0; i < sentinels.size(); ++i) {
    // Starts with the sentinel that answered last: of three with `first` 2, the order is 2, 0, 1,
    // and if 0 answers, `first` becomes 0. When all fail, `first` stays and the errors are joined.
    std::size_t at = (first + i) % sentinels.size();
    const RedisNode& s = sentinels[at];
    RedisLink link;
    std::string error;
    std::vector<RedisReplyPtr> replies;
    if (openLink(sentinelSetup(o, s), link, error) == LinkFailure::None &&
        link.exchange({{"SENTINEL", "get-master-addr-by-name", o.target.masterName}}, replies,
                      error)) {
      error = primaryFromReply(*replies[0], s, o.target.masterName, out);
      if (error.empty()) {
        first = at;
        return "";
      }
    }
    errors += (errors.empty() ? "" : "; ") + error;
  }
  return fmt::format("no sentinel named the primary: {}", errors);
}

SentinelPrimary::SentinelPrimary(SentinelOptions options) : o_(std::move(options)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    // Out of threads: callers search for the primary themselves, and the
    // +switch-master messages go unheard.
    if (o_.log) o_.log("sentinel watch not started: out of threads");
  }
}

SentinelPrimary::~SentinelPrimary() {
  // The flag is set before the wake, since the loop may be in a poll without a timeout and tests
  // the flag when it comes round. The descriptor is closed after the join because the thread polls
  // it.
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void SentinelPrimary::wake() {
  if (wakeFd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

SentinelPrimary::View SentinelPrimary::current() {
  std::unique_lock lock(mu_);
  bool known = found_ && !suspected_;
  // Without the thread, the caller searches, at most once per retry period. The next time is set
  // before the lock is released, so other callers return with what is known instead of queueing
  // behind network calls.
  if (!known && !thread_.joinable() && Clock::now() >= nextInlineSearch_) {
    nextInlineSearch_ = Clock::now() + o_.retry;
    lock.unlock();
    std::unique_lock search(searchMu_, std::try_to_lock);
    if (search.owns_lock()) this->search();
    lock.lock();
  }
  View v;
  v.known = found_ && !suspected_;
  v.node = node_;
  v.epoch = epoch_.load(std::memory_order_relaxed);
  if (!v.known) v.error = fmt::format("no primary of {} known: {}", o_.target.masterName, error_);
  return v;
}

void SentinelPrimary::suspect(std::uint64_t epoch, std::string_view why) {
  {
    std::lock_guard lock(mu_);
    // A caller that failed on epoch 3 says nothing about the node of epoch 4, so a stale report is
    // dropped. A repeated one is too, which keeps the first reason.
    if (epoch != epoch_.load(std::memory_order_relaxed) || suspected_ || !found_) return;
    suspected_ = true;
    error_ = std::string(why);
  }
  wake();
}

bool SentinelPrimary::waitKnown(std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    if (current().known) return true;
    std::unique_lock lock(mu_);
    if (Clock::now() >= until) return false;
    // Sleeps at most one retry period at a time: without the thread nobody else may search, so
    // current() has to be called again. This also covers a notice sent between current() and the
    // lock.
    knownCv_.wait_until(lock, std::min(until, Clock::now() + o_.retry));
  }
}

// Finding the same node again lifts the suspicion but keeps the epoch. A different node raises the
// epoch, and counts as a move unless it is the first one found. The line is logged after mu_ is
// released.
void SentinelPrimary::adopt(const RedisNode& node) {
  std::string line;
  {
    std::lock_guard lock(mu_);
    bool same = found_ && node_ == node;
    suspected_ = false;
    error_.clear();
    if (!same) {
      if (found_) {
        moves_.fetch_add(1, std::memory_order_relaxed);
        line = fmt::format("redis primary of {} moved: {} -> {}", o_.target.masterName,
                           node_.text(), node.text());
      } else {
        line = fmt::format("redis primary of {}: {}", o_.target.masterName, node.text());
      }
      node_ = node;
      epoch_.fetch_add(1, std::memory_order_release);
    }
    found_ = true;
  }
  knownCv_.notify_all();
  if (!line.empty() && o_.log) o_.log(line);
}

void SentinelPrimary::search() {
  RedisNode node;
  std::string error = askSentinels(o_, first_, node);
  if (error.empty()) {
    // The sentinels go on naming a dead primary until they agree it is down;
    // only a node that says it is the primary is taken.
    RedisLink probe;
    if (openLink(dataSetup(o_.target, node, o_.timeout), probe, error) == LinkFailure::None)
      return adopt(node);
  }
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

void SentinelPrimary::subscribe() {
  const auto& sentinels = o_.target.sentinels;
  for (std::size_t i = 0; i < sentinels.size() && !sub_; ++i) {
    const RedisNode& s = sentinels[(first_ + i) % sentinels.size()];
    std::string error;
    std::vector<RedisReplyPtr> replies;
    if (openLink(sentinelSetup(o_, s), sub_, error) != LinkFailure::None) continue;
    if (!sub_.exchange({{"SUBSCRIBE", "+switch-master"}}, replies, error) ||
        replies[0]->type != REDIS_REPLY_ARRAY)
      sub_.drop();
  }
  // Set after success as well, so a subscription that drops at once is not reopened in a tight
  // loop.
  nextSubscribe_ = Clock::now() + kResubscribe;
}

void SentinelPrimary::readSwitches() {
  if (redisBufferRead(sub_.ctx) != REDIS_OK) return sub_.drop();
  // One read may bring several messages, and poll does not report bytes already in the reader, so
  // all complete replies are taken here. A null reply means the rest has yet to arrive.
  for (;;) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(sub_.ctx, &raw) != REDIS_OK) return sub_.drop();
    if (!raw) return;
    RedisReplyPtr r(static_cast<redisReply*>(raw));
    RedisNode node;
    if (!switchFromMessage(*r, o_.target.masterName, node)) continue;
    RedisLink probe;
    std::string error;
    if (openLink(dataSetup(o_.target, node, o_.timeout), probe, error) == LinkFailure::None) {
      adopt(node);
      continue;
    }
    std::lock_guard lock(mu_);
    // The announced node did not pass the probe, but the old one is in doubt now; the loop's next
    // round therefore searches.
    suspected_ = true;
    error_ = std::move(error);
  }
}

void SentinelPrimary::loop() {
  // Held for the thread's whole life, which keeps first_ to this thread.
  std::lock_guard search(searchMu_);
  while (!stop_) {
    bool wanted;
    {
      std::lock_guard lock(mu_);
      wanted = !found_ || suspected_;
    }
    if (wanted) {
      this->search();
      std::lock_guard lock(mu_);
      wanted = !found_ || suspected_;
    }
    if (o_.follow && !sub_ && Clock::now() >= nextSubscribe_) subscribe();
    // -1 waits without limit, when a primary is known and no subscription is due. With a retry of
    // 200 ms and no subscription while following, the wait is 200 ms; with a primary known it is
    // 1000 ms.
    std::chrono::milliseconds wait{-1};
    if (wanted) wait = o_.retry;
    if (o_.follow && !sub_) wait = wait.count() < 0 ? kResubscribe : std::min(wait, kResubscribe);
    // poll skips a negative descriptor, so the second entry is inert without a subscription.
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {sub_ ? sub_.ctx->fd : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) continue;
    if (fds[0].revents) {
      std::uint64_t n;
      // Resets the eventfd counter; left unread, it would make every later poll return at once.
      [[maybe_unused]] auto r = ::read(wakeFd_, &n, sizeof n);
    }
    if (sub_ && fds[1].revents) readSwitches();
  }
}

}  // namespace seatcap
