#include "platform/line_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace platform::lines {

namespace {
// Set on the thread that writes: an entry it queues meanwhile (a line of
// the write callback's own) is never waited for, which would wait for itself.
thread_local bool tWriting = false;

// A burst's buffer is kept for the next one, unless the burst was one of a
// kind (output stalled for a while) and the buffer grew large.
constexpr std::size_t kKeptCapacity = 1 << 20;
}  // namespace

void Batch::add(std::initializer_list<Part> parts) {
  bool first = true;
  for (const auto& p : parts) {
    bytes_.append(p.text);
    parts_.push_back({bytes_.size(), p.tag, first});
    first = false;
  }
  ++entries_;
}

void Batch::swap(Batch& o) noexcept {
  bytes_.swap(o.bytes_);
  parts_.swap(o.parts_);
  std::swap(entries_, o.entries_);
}

void Batch::clear() noexcept {
  if (bytes_.capacity() > kKeptCapacity) {
    std::string().swap(bytes_);
    std::vector<Mark>().swap(parts_);
  }
  bytes_.clear();
  parts_.clear();
  entries_ = 0;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

Writer::Writer(Options o) : o_(std::move(o)) {}

std::string Writer::start() {
  std::lock_guard lock(mu_);
  if (started_) return "";
  try {
    std::thread([this] { loop(); }).detach();
  } catch (const std::system_error& e) {
    return e.what();
  }
  started_ = true;
  return "";
}

bool Writer::admitLocked(bool (*admit)()) const {
  return !closed_ && (!admit || admit());
}

std::uint64_t Writer::add(std::initializer_list<Part> parts, bool (*admit)()) {
  bool wake;
  std::uint64_t seq;
  {
    std::lock_guard lock(mu_);
    if (!admitLocked(admit)) return 0;
    if (queued_.entries() >= o_.maxEntries || queued_.bytes() >= o_.maxBytes) {
      ++droppedUntold_;
      droppedTotal_.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    queued_.add(parts);
    seq = ++added_;
    wake = idle_;
    idle_ = false;
  }
  if (wake) wake_.notify_one();
  return seq;
}

void Writer::addLast(std::initializer_list<Part> parts, bool (*admit)()) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (admitLocked(admit)) {
      queued_.add(parts);
      ++added_;
    }
    closed_ = true;  // tasks still running cannot add an entry after this one
    wake = idle_;
    idle_ = false;
  }
  if (wake) wake_.notify_one();
}

void Writer::underQueueLock(const std::function<void()>& fn) {
  std::lock_guard lock(mu_);
  fn();
}

bool Writer::drainOnce() {
  std::lock_guard write(writeMu_);
  std::uint64_t upTo;
  {
    std::lock_guard lock(mu_);
    if (queued_.empty() && droppedUntold_ == 0) return false;
    writing_.swap(queued_);
    upTo = added_;
    // The queue has room again: the loss is told after the entries that
    // made it, before any that come later.
    if (droppedUntold_ > 0 && o_.tellDropped) o_.tellDropped(droppedUntold_, writing_);
    droppedUntold_ = 0;
  }
  tWriting = true;
  if (!writing_.empty()) o_.write(writing_);
  tWriting = false;
  writing_.clear();
  {
    std::lock_guard lock(mu_);
    done_ = upTo;
  }
  written_.notify_all();
  return true;
}

void Writer::loop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      while (queued_.empty() && droppedUntold_ == 0) {
        idle_ = true;
        wake_.wait(lock);
      }
      idle_ = false;
    }
    if (o_.gather.count() > 0) std::this_thread::sleep_for(o_.gather);
    drainOnce();
  }
}

bool Writer::waitWritten(std::uint64_t seq, std::chrono::milliseconds limit) {
  if (tWriting) return false;
  auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  while (done_ < seq) {
    if (!started_) {
      lock.unlock();
      drainOnce();
      lock.lock();
      continue;
    }
    if (written_.wait_until(lock, until) == std::cv_status::timeout) return done_ >= seq;
  }
  return true;
}

bool Writer::flush(std::chrono::milliseconds limit) {
  std::uint64_t seq;
  {
    std::lock_guard lock(mu_);
    seq = added_;
  }
  return waitWritten(seq, limit);
}

std::uint64_t Writer::dropped() const {
  return droppedTotal_.load(std::memory_order_relaxed);
}

void Writer::reopenForTest() {
  std::lock_guard lock(mu_);
  closed_ = false;
  droppedUntold_ = 0;
}

}  // namespace platform::lines
