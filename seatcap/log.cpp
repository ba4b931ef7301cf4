#include "log.hpp"

#include "platform/clock.hpp"
#include "platform/threads.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace seatcap {
namespace {

std::mutex& sinkMu = *new std::mutex;
std::function<void(std::string_view)>& logSink = *new std::function<void(std::string_view)>;
std::atomic<bool> hasSink{false};

// The head changes once a second; local time conversion per line would cost
// more than the rest of the line.
std::string_view logHead() {
  thread_local std::int64_t cachedAt = -1;
  thread_local char head[96];  // sized for any int fields, so never truncated
  std::int64_t now = platform::clock::unixNow();
  if (now != cachedAt) {
    std::tm tm = platform::clock::localTime(now);
    std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedAt = now;
  }
  return head;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to report it
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Lines are queued in the order the table changed (under `mu`) and written
// by one writer thread, so a callback never waits for the kernel to take a
// line, and the lines of a burst go out together in one write, in order.
// They are copied into one buffer rather than handed over one string each:
// no line is allocated on one thread and freed on another, and the buffer
// keeps its capacity, so a steady flow allocates nothing.
struct Lines {
  std::string bytes;
  std::vector<std::size_t> ends;  // where each line ends in `bytes`
  bool empty() const { return ends.empty(); }
  void swap(Lines& o) noexcept {
    bytes.swap(o.bytes);
    ends.swap(o.ends);
  }
  // A burst's buffer is kept for the next one, unless the burst was one of
  // a kind (output stalled for a while) and the buffer grew large.
  void clear() noexcept {
    if (bytes.capacity() > kKeptCapacity) {
      std::string().swap(bytes);
      std::vector<std::size_t>().swap(ends);
    }
    bytes.clear();
    ends.clear();
  }
  static constexpr std::size_t kKeptCapacity = 1 << 20;
};
std::mutex& queueMu = *new std::mutex;
Lines& queued = *new Lines;  // under queueMu

// How much may wait for the writer: beyond it lines are dropped, counted,
// and told of in one line once the writer has taken the queue, rather
// than let a stalled standard error grow the queue without end.
constexpr std::size_t kQueueLines = 8192;
constexpr std::size_t kQueueBytes = 64u << 20;
std::uint64_t droppedUntold = 0;  // under queueMu
std::atomic<std::uint64_t> droppedTotal{0};
std::mutex& writerMu = *new std::mutex;  // one writer at a time keeps the order
Lines& writing = *new Lines;             // under writerMu

// How long the writer lets lines gather before it writes them in one go:
// under load one write carries hundreds of lines instead of one each, and
// no line waits much longer than this.
constexpr auto kLogBatchWindow = std::chrono::milliseconds(10);

std::condition_variable& queueCv = *new std::condition_variable;
bool writerIdle = false;  // under queueMu: the writer waits for a line
std::atomic<bool> writerStarted{false};
std::mutex& writerStartMu = *new std::mutex;

void writeLines(const Lines& lines) {
  if (hasSink.load(std::memory_order_acquire)) {
    std::lock_guard lock(sinkMu);
    if (logSink) {
      std::string_view all = lines.bytes;
      std::size_t begin = 0;
      for (std::size_t end : lines.ends) {
        logSink(all.substr(begin, end - begin));
        begin = end;
      }
      return;
    }
  }
  writeAll(STDERR_FILENO, lines.bytes);
}

void writerLoop() {
  for (;;) {
    {
      std::unique_lock lock(queueMu);
      while (queued.empty()) {
        writerIdle = true;
        queueCv.wait(lock);
      }
      writerIdle = false;
    }
    std::this_thread::sleep_for(kLogBatchWindow);
    flushLog();
  }
}

// The writer is started with the first line; until a thread can be had,
// whoever queues a line writes it.
bool ensureWriter() {
  if (writerStarted.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(writerStartMu);
  if (!writerStarted && platform::threads::startDetached(writerLoop)) writerStarted = true;
  return writerStarted;
}

}  // namespace

std::string beginLine() {
  std::string line;
  line.reserve(128);
  line.append(logHead());
  return line;
}

void queueLine(std::string_view line) {
  bool wake;
  {
    std::lock_guard lock(queueMu);
    if (queued.ends.size() >= kQueueLines || queued.bytes.size() >= kQueueBytes) {
      ++droppedUntold;
      droppedTotal.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queued.bytes.append(line);
    if (line.empty() || line.back() != '\n') queued.bytes.push_back('\n');
    queued.ends.push_back(queued.bytes.size());
    wake = writerIdle;
    writerIdle = false;
  }
  if (wake) queueCv.notify_one();
}

void writeQueued() {
  if (!ensureWriter()) flushLog();
}

void logPrint(std::string_view text) {
  std::string line = beginLine();
  line.append(text);
  queueLine(line);
  flushLog();
}

void flushLog() {
  std::lock_guard writer(writerMu);
  for (;;) {
    {
      std::lock_guard lock(queueMu);
      if (queued.empty()) return;
      writing.swap(queued);
      // The queue has room again: the loss is told after the lines that
      // made it, before any that come later.
      if (droppedUntold > 0) {
        std::string told = beginLine();
        told +=
            fmt::format("{} log lines dropped: standard error did not keep up\n", droppedUntold);
        writing.bytes += told;
        writing.ends.push_back(writing.bytes.size());
        droppedUntold = 0;
      }
    }
    writeLines(writing);
    writing.clear();
  }
}

std::uint64_t droppedLines() {
  return droppedTotal.load(std::memory_order_relaxed);
}

void setLogSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sinkMu);
  logSink = std::move(sink);
  hasSink = static_cast<bool>(logSink);
}

}  // namespace seatcap
