#include "log.hpp"

#include "platform/clock.hpp"
#include "platform/line_writer.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace seatcap {
namespace {

namespace lines = platform::lines;

std::mutex& sinkMu = *new std::mutex;
std::function<void(std::string_view)>& logSink = *new std::function<void(std::string_view)>;
std::atomic<bool> hasSink{false};
std::atomic<bool> toJournal{false};

// How much may wait for the writer: beyond it lines are dropped, counted,
// and told of in one line once the writer has taken the queue, rather
// than let a stalled standard error grow the queue without end.
constexpr std::size_t kQueueLines = 8192;
constexpr std::size_t kQueueBytes = 64u << 20;

// How long the writer lets lines gather before it writes them in one go:
// under load one write carries hundreds of lines instead of one each, and
// no line waits much longer than this.
constexpr auto kLogBatchWindow = std::chrono::milliseconds(10);

// How long a flush waits for the writer: a stalled standard error costs
// a way out of the process this much, never more.
constexpr auto kFlushWait = std::chrono::seconds(5);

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

void writeBatch(const lines::Batch& batch) {
  if (hasSink.load(std::memory_order_acquire)) {
    std::lock_guard lock(sinkMu);
    if (logSink) {
      batch.forEachEntry([](std::uint8_t, std::string_view line) { logSink(line); });
      return;
    }
  }
  // One write for the whole batch; the journal's copy is made only for it.
  thread_local std::string out;
  out.clear();
  bool journal = toJournal.load(std::memory_order_relaxed);
  batch.forEachEntry([&](std::uint8_t tag, std::string_view line) {
    if (journal)
      platform::journal::appendPrefixed(out, line, static_cast<Priority>(tag));
    else
      out.append(line);
  });
  platform::lines::writeAll(STDERR_FILENO, out);
  if (out.capacity() > (1u << 20)) std::string().swap(out);
}

void tellDropped(std::uint64_t n, lines::Batch& batch) {
  std::string told = beginLine();
  told += fmt::format("{} log lines dropped: standard error did not keep up\n", n);
  batch.add({{kWarning, told}});
}

lines::Writer& writer() {
  static lines::Writer& w = *new lines::Writer({
      .maxEntries = kQueueLines,
      .maxBytes = kQueueBytes,
      .gather = kLogBatchWindow,
      .write = writeBatch,
      .tellDropped = tellDropped,
  });
  return w;
}

std::uint64_t add(std::string_view line, Priority priority) {
  if (!line.empty() && line.back() == '\n') return writer().add({{priority, line}});
  return writer().add({{priority, line}, {priority, "\n"}});
}

}  // namespace

std::string startLog() {
  toJournal = platform::journal::isJournalStream(STDERR_FILENO);
  if (auto err = writer().start(); !err.empty()) return "log writer thread: " + err;
  return "";
}

void writeStartFailure(std::string_view text) {
  std::string line = beginLine();
  line.append(text);
  line += '\n';
  std::string out;
  if (platform::journal::isJournalStream(STDERR_FILENO))
    platform::journal::appendPrefixed(out, line, kError);
  else
    out = std::move(line);
  platform::lines::writeAll(STDERR_FILENO, out);
}

std::string beginLine() {
  std::string line;
  line.reserve(128);
  line.append(logHead());
  return line;
}

void queueLine(std::string_view line, Priority priority) {
  add(line, priority);
}

void writeQueued() {}

void logPrint(std::string_view text) {
  logAt(kInfo, text);
}

void logAt(Priority priority, std::string_view text) {
  std::string line = beginLine();
  line.append(text);
  add(line, priority);
}

void flushLog() {
  writer().flush(kFlushWait);
}

std::uint64_t droppedLines() {
  return writer().dropped();
}

void setLogSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sinkMu);
  logSink = std::move(sink);
  hasSink = static_cast<bool>(logSink);
}

}  // namespace seatcap
