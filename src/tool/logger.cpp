#include "tool/logger.hpp"

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/threads.hpp"
#include "tool/kill.hpp"
#include "tool/tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavro::tool {
namespace {

// How much may wait for the writer. A line is a few hundred bytes, so the
// count bounds the memory; the byte bound holds the rare line that carries
// a whole stream list, which may pass it by one line.
constexpr std::size_t kQueueLines = 8192;
constexpr std::size_t kQueueBytes = 64u << 20;

// How long a way out of the process waits for the lines before it.
constexpr auto kExitFlushLimit = std::chrono::seconds(5);

struct Entry {
  std::string out;     // the copy for standard output; empty for none
  std::string record;  // the record; empty for none
};

// The writer's state. Lives until exit: tasks that are never joined may log
// while main returns.
struct Writer {
  // The queue, the level's changes and the path: held only to add or take
  // lines, never while anything is written.
  std::mutex mu;
  std::condition_variable wake;     // the writer thread waits for lines
  std::condition_variable written;  // flushes wait for their lines
  std::deque<Entry> queue;
  std::size_t queuedBytes = 0;
  std::uint64_t added = 0;  // lines queued so far
  std::uint64_t done = 0;   // of these, lines written
  std::uint64_t droppedUntold = 0;
  bool threadUp = false, threadStarting = false, threadIdle = false;
  bool closed = false;  // the exit line is queued: nothing may follow it
  std::string fileName;

  // The writing side: whoever writes holds it (the writer thread, or a way
  // out of the process when no thread could be had). Taken before `mu`.
  std::mutex writeMu;
  std::string openName;  // the path the current file was opened for
  int fileFd = -1;
};

Writer& writer() {
  static Writer& w = *new Writer;
  return w;
}

std::atomic<int> gLevel{0};
std::atomic<std::int64_t> gLogTime{0};
std::atomic<std::uint64_t> gDropped{0};
std::atomic<void (*)(std::string_view)> gStdoutSink{nullptr};

// Set while this thread writes: a line it logs then (a time-out of the
// archiver's tar, say) is queued and never waited for.
thread_local bool tWriting = false;

bool enabledAt(int level, Severity sev) {
  return level >= (sev == Severity::Info ? 2 : 1);
}

std::string recordPrefix(const std::source_location& loc) {
  std::tm tm = platform::clock::localTime(platform::clock::unixNow());
  std::string_view file = loc.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{}: ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, file, loc.line());
}

std::string makeRecord(std::string_view text, const std::source_location& loc) {
  std::string record = recordPrefix(loc);
  record += text;
  if (record.empty() || record.back() != '\n') record += '\n';
  return record;
}

std::string stampedLine(Severity sev, std::string_view message) {
  std::string line = Cur();
  line += sev == Severity::Info ? " INFO : " : " ERROR : ";
  line += message;
  return line;
}

// A line as it is queued: the plain copy and the record, made by the
// caller so both carry the time the line was made.
Entry lineEntry(std::string line, const std::source_location& loc) {
  Entry e;
  e.record = makeRecord(line, loc);
  line += '\n';
  e.out = std::move(line);
  return e;
}

// Packs rotated files and sweeps their folder, on a thread the writer
// starts, so a slow tar holds neither the writer nor anyone who logs.
struct Archiver {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::string>> jobs;  // rotated name, folder
  int running = 0;                                       // queued or being packed
  bool threadUp = false;
};
Archiver& archiver() {
  static Archiver& a = *new Archiver;
  return a;
}

// Packs a rotated file and sweeps the folder of files three or more days old.
void archiveTask(const std::string& rotated, const std::string& dir) {
  platform::process::Options quiet{
      platform::process::Output::Discard, platform::process::Output::Discard, {}};
  runBounded("archiveTask", {"tar", "-zcf", rotated + ".tar.gz", rotated, "--remove-files"}, quiet);
  runBounded("archiveTask",
             {"/bin/sh", "-c", "find " + shellQuote(dir) + " -type f -mtime +2 -exec rm {} \\;"},
             quiet);
}

void archiverLoop() {
  auto& a = archiver();
  for (;;) {
    std::pair<std::string, std::string> job;
    {
      std::unique_lock lock(a.mu);
      a.cv.wait(lock, [&] { return !a.jobs.empty(); });
      job = std::move(a.jobs.front());
      a.jobs.pop_front();
    }
    archiveTask(job.first, job.second);
    std::lock_guard lock(a.mu);
    --a.running;
    a.cv.notify_all();
  }
}

// Called by the writer. With no thread to be had, the writer packs the
// file itself rather than not at all; its callers still never wait.
void archiveLater(const std::string& rotated, const std::string& dir) {
  auto& a = archiver();
  {
    std::lock_guard lock(a.mu);
    ++a.running;
    if (a.threadUp || platform::threads::startDetached(archiverLoop)) {
      a.threadUp = true;
      a.jobs.emplace_back(rotated, dir);
      a.cv.notify_all();
      return;
    }
  }
  archiveTask(rotated, dir);
  std::lock_guard lock(a.mu);
  --a.running;
  a.cv.notify_all();
}

// Moves the log to `stamp`, or to `stamp` with "_1", "_2"... when that name
// or its archive exists already: the repeated hour at the end of summer time
// names its minutes twice, and an archive must not replace the earlier one.
// The rotated name, or "" when the log was not moved.
std::string freeRotatedName(const std::string& fileName, const std::string& stamp) {
  for (int n = 0; n < 100; ++n) {
    std::string name = n == 0 ? stamp : fmt::format("{}_{}", stamp, n);
    struct stat st {};
    if (::lstat((name + ".tar.gz").c_str(), &st) == 0) continue;
    if (::renameat2(AT_FDCWD, fileName.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
      return name;
    if (errno != EEXIST) return "";
  }
  return "";
}

// The rotation step; under writeMu.
void createLogFile(Writer& w) {
  const std::string& fileName = w.openName;
  std::string dir = "./";
  if (auto slash = fileName.rfind('/'); slash != std::string::npos) {
    dir = fileName.substr(0, slash + 1);
    std::error_code ec;
    if (slash > 0) std::filesystem::create_directories(fileName.substr(0, slash), ec);
  }
  std::tm tm = platform::clock::localTime(platform::clock::unixNow());
  std::string stamp = fmt::format("{}_{:04d}{:02d}{:02d}_{:02d}{:02d}", fileName, tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  // Only a log file of our own is rotated: a path that names a device or a
  // link is written through, never moved.
  struct stat st {};
  bool ownFile = ::lstat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  std::string rotated;
  if (ownFile) rotated = freeRotatedName(fileName, stamp);
  if (!rotated.empty()) archiveLater(rotated, dir);
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (w.fileFd >= 0) {
        ::fsync(w.fileFd);
        ::close(w.fileFd);
      }
      w.fileFd = fd;
      return;
    }
    if (w.fileFd >= 0) {
      ::close(w.fileFd);
      w.fileFd = -1;
    }
  }
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // errors are ignored; the line is lost
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What one batch writes, gathered so that a burst of lines costs a few
// writes instead of two per line.
struct Output {
  void (*sink)(std::string_view) = nullptr;
  std::string out, file;

  void toStdout(std::string_view s) {
    if (sink) return sink(s);  // one call per line, as tests read them
    out += s;
    if (out.size() >= kChunk) flushStdout();
  }
  void flushStdout() {
    writeAll(STDOUT_FILENO, out);
    out.clear();
  }
  void flushFile(int fd) {
    if (fd >= 0) writeAll(fd, file);
    file.clear();
  }
  static constexpr std::size_t kChunk = 64 * 1024;
};

// The sink of the record stream, one call per record; under writeMu.
void Write(Writer& w, Output& o, const std::string& record) {
  if (w.openName.empty()) return o.toStdout(record);
  std::int64_t now = platform::clock::unixNow();
  if (gLogTime.load() + 3600 < now) {
    o.flushFile(w.fileFd);  // the records before the rotation go to the old file
    createLogFile(w);
    gLogTime = now;
  }
  // Without a file the record is dropped until the next rotation opens one.
  if (w.fileFd < 0) return;
  o.file += record;
  if (o.file.size() >= Output::kChunk) o.flushFile(w.fileFd);
}

// Under writeMu and mu: the one line that tells of lines lost, placed where
// they would have been.
void tellDropsLocked(Writer& w, std::deque<Entry>& batch) {
  if (w.droppedUntold == 0) return;
  std::uint64_t n = w.droppedUntold;
  w.droppedUntold = 0;
  if (!enabledAt(gLevel.load(), Severity::Error)) return;
  batch.push_back(
      lineEntry(stampedLine(Severity::Error,
                            fmt::format("logWriter() {} lines dropped: standard output or the log "
                                        "file did not keep up",
                                        n)),
                std::source_location::current()));
}

// Writes what is queued; false when nothing was. Whoever calls it holds no
// lock of the writer.
bool drainOnce(Writer& w) {
  std::lock_guard write(w.writeMu);
  tWriting = true;
  std::deque<Entry> batch;
  std::string fileName;
  std::uint64_t upTo;
  {
    std::lock_guard lock(w.mu);
    if (w.queue.empty()) {
      tWriting = false;
      return false;
    }
    batch.swap(w.queue);
    w.queuedBytes = 0;
    upTo = w.added;
    fileName = w.fileName;
    // The queue has room again: the loss is told after the lines that
    // made it, before any that come later.
    tellDropsLocked(w, batch);
  }
  if (fileName != w.openName) {
    // A new path starts with a rotation, as the first record does.
    if (w.fileFd >= 0) ::close(w.fileFd);
    w.fileFd = -1;
    w.openName = fileName;
    gLogTime = 0;
  }
  Output o{gStdoutSink.load(), {}, {}};
  for (const auto& e : batch) {
    if (!e.out.empty()) o.toStdout(e.out);
    if (!e.record.empty()) Write(w, o, e.record);
  }
  o.flushStdout();
  o.flushFile(w.fileFd);
  tWriting = false;
  {
    std::lock_guard lock(w.mu);
    w.done = upTo;
  }
  w.written.notify_all();
  return true;
}

void writerLoop() {
  auto& w = writer();
  for (;;) {
    {
      std::unique_lock lock(w.mu);
      while (w.queue.empty()) {
        w.threadIdle = true;
        w.wake.wait(lock);
      }
      w.threadIdle = false;
    }
    drainOnce(w);
  }
}

// Waits until line `seq` is written or `until` has passed. With no writer
// thread the caller writes the queue itself: only ways out of the process
// and tests wait.
bool waitWritten(Writer& w, std::uint64_t seq, std::chrono::steady_clock::time_point until) {
  if (tWriting) return false;
  std::unique_lock lock(w.mu);
  while (w.done < seq) {
    if (!w.threadUp) {
      lock.unlock();
      drainOnce(w);
      lock.lock();
      continue;
    }
    if (w.written.wait_until(lock, until) == std::cv_status::timeout) return w.done >= seq;
  }
  return true;
}

// After a line was queued (mu released): wakes the writer, starting it
// the first time; with a test sink, waits for the line.
void afterQueued(Writer& w, bool wake, bool start, std::uint64_t seq) {
  if (wake) w.wake.notify_one();
  if (start) {
    // Without a thread the lines wait in the queue (and are dropped when it
    // is full); the next line tries again.
    bool up = platform::threads::startDetached(writerLoop);
    std::lock_guard lock(w.mu);
    w.threadStarting = false;
    w.threadUp = up;
  }
  if (seq != 0 && gStdoutSink.load())
    waitWritten(w, seq, std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

// Queues `entries` under one hold of the lock, each line judged by the
// level as it stands then (`sev`, or none for lines that bypass it).
struct Queued {
  bool wake = false, start = false;
  std::uint64_t seq = 0;  // the last line queued, 0 for none
};
Queued queueLocked(Writer& w, Entry e) {
  Queued q;
  if (w.closed) return q;
  if (w.queue.size() >= kQueueLines || w.queuedBytes >= kQueueBytes) {
    ++w.droppedUntold;
    gDropped.fetch_add(1, std::memory_order_relaxed);
    return q;
  }
  w.queuedBytes += e.out.size() + e.record.size();
  w.queue.push_back(std::move(e));
  q.seq = ++w.added;
  return q;
}
void finishLocked(Writer& w, Queued& q) {
  q.wake = w.threadIdle;
  if (q.wake) w.threadIdle = false;
  if (!w.threadUp && !w.threadStarting) {
    w.threadStarting = true;
    q.start = true;
  }
}

void queueEntry(Entry e, std::optional<Severity> sev) {
  auto& w = writer();
  Queued q;
  {
    std::lock_guard lock(w.mu);
    if (sev && !enabledAt(gLevel.load(), *sev)) return;
    q = queueLocked(w, std::move(e));
    finishLocked(w, q);
  }
  afterQueued(w, q.wake, q.start, q.seq);
}

void flushAtExit() {
  flushLog(kExitFlushLimit);
}

}  // namespace

void ConfigLog(const std::string& logFolder, int level) {
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(flushAtExit); });
  auto& w = writer();
  std::lock_guard lock(w.mu);
  w.fileName = logFolder;
  gLevel = level;
}

void SetLevel(int level) {
  // Under the queue's lock: a line queued after this returns was judged by
  // the new level, so none slips in after a reload's own line.
  auto& w = writer();
  std::lock_guard lock(w.mu);
  gLevel = level;
}
int logLevel() {
  return gLevel;
}

bool logEnabled(Severity sev) {
  return enabledAt(gLevel.load(std::memory_order_relaxed), sev);
}

void logLineAnyLevel(Severity sev, std::string_view message, const std::source_location& loc) {
  queueEntry(lineEntry(stampedLine(sev, message), loc), std::nullopt);
}

void logLine(Severity sev, std::string_view message, const std::source_location& loc) {
  if (!logEnabled(sev)) return;
  // Judged again under the queue's lock: a level lowered by a reload holds
  // for every line queued after the reload's own.
  queueEntry(lineEntry(stampedLine(sev, message), loc), sev);
}

void exitAfterLine(std::string_view message, int status, const std::source_location& loc) {
  auto& w = writer();
  Entry e = lineEntry(stampedLine(Severity::Info, message), loc);
  Queued q;
  {
    std::lock_guard lock(w.mu);
    if (enabledAt(gLevel.load(), Severity::Info)) {
      // The last line goes out even into a full queue.
      w.queuedBytes += e.out.size() + e.record.size();
      w.queue.push_back(std::move(e));
      ++w.added;
    }
    w.closed = true;  // tasks still running cannot add a line after this one
    finishLocked(w, q);
  }
  afterQueued(w, q.wake, q.start, 0);
  flushLog(kExitFlushLimit);
  // The periodic tasks are never joined; leave without running destructors
  // under their feet.
  std::_Exit(status);
}

bool flushLog(std::chrono::milliseconds limit) {
  auto& w = writer();
  std::uint64_t seq;
  {
    std::lock_guard lock(w.mu);
    seq = w.added;
  }
  return waitWritten(w, seq, std::chrono::steady_clock::now() + limit);
}

std::uint64_t droppedLines() {
  return gDropped.load(std::memory_order_relaxed);
}

void writeRecord(std::string_view text, const std::source_location& loc) {
  queueEntry(Entry{{}, makeRecord(text, loc)}, std::nullopt);
}

void writeStdout(std::string_view s) {
  if (s.empty()) return;
  queueEntry(Entry{std::string(s), {}}, std::nullopt);
}

std::string Cur() {
  return timeText(platform::clock::unixNow());
}

std::string timeText(std::int64_t unixSeconds) {
  std::tm tm = platform::clock::localTime(unixSeconds);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string HHMMSSS(std::int64_t seconds) {
  std::int64_t hours = seconds / 3600;
  std::int64_t minutes = seconds / 60 - hours * 60;
  std::int64_t secs = seconds % 60;
  // printf's "%.2d" pads the digits, not the sign: -1 prints as "-01".
  auto pad = [](std::int64_t v) {
    return v < 0 ? fmt::format("-{:02d}", -v) : fmt::format("{:02d}", v);
  };
  return fmt::format("{}:{}:{}", hours, pad(minutes), pad(secs));
}

void setStdoutSinkForTest(void (*sink)(std::string_view)) {
  // Lines queued before belong to the sink they were written for.
  flushLog(std::chrono::seconds(30));
  gStdoutSink = sink;
}

void resetLogForTest() {
  flushLog(std::chrono::seconds(30));
  waitArchivesForTest();
  auto& w = writer();
  std::lock_guard write(w.writeMu);
  std::lock_guard lock(w.mu);
  if (w.fileFd >= 0) ::close(w.fileFd);
  w.fileFd = -1;
  w.openName.clear();
  w.fileName.clear();
  w.droppedUntold = 0;
  w.closed = false;
  gLogTime = 0;
  gLevel = 0;
}

std::int64_t logTimeForTest() {
  return gLogTime.load();
}

void waitArchivesForTest() {
  auto& a = archiver();
  std::unique_lock lock(a.mu);
  a.cv.wait(lock, [&] { return a.running == 0; });
}

}  // namespace tavro::tool
