#include "log.hpp"

#include "platform/clock.hpp"
#include "platform/threads.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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
std::mutex& queueMu = *new std::mutex;
std::vector<std::string>& queued = *new std::vector<std::string>;
std::mutex& writerMu = *new std::mutex;  // one writer at a time keeps the order

// How long the writer lets lines gather before it writes them in one go:
// under load one write carries hundreds of lines instead of one each, and
// no line waits much longer than this.
constexpr auto kLogBatchWindow = std::chrono::milliseconds(10);

std::condition_variable& queueCv = *new std::condition_variable;
bool writerIdle = false;  // under queueMu: the writer waits for a line
std::atomic<bool> writerStarted{false};
std::mutex& writerStartMu = *new std::mutex;

void writeLines(const std::vector<std::string>& lines) {
  if (hasSink.load(std::memory_order_acquire)) {
    std::lock_guard lock(sinkMu);
    if (logSink) {
      for (const auto& l : lines) logSink(l);
      return;
    }
  }
  if (lines.size() == 1) return writeAll(STDERR_FILENO, lines.front());
  std::string batch;
  for (const auto& l : lines) batch += l;
  writeAll(STDERR_FILENO, batch);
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

void queueLine(std::string line) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  bool wake;
  {
    std::lock_guard lock(queueMu);
    queued.push_back(std::move(line));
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
  queueLine(std::move(line));
  flushLog();
}

void flushLog() {
  std::lock_guard writer(writerMu);
  std::vector<std::string> batch;
  for (;;) {
    {
      std::lock_guard lock(queueMu);
      if (queued.empty()) return;
      batch.swap(queued);
    }
    writeLines(batch);
    batch.clear();
  }
}

void setLogSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sinkMu);
  logSink = std::move(sink);
  hasSink = static_cast<bool>(logSink);
}

}  // namespace seatcap
