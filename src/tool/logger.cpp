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
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace tavro::tool {
namespace {

// The writer's state. Lives until exit: tasks that are never joined may log
// while main returns.
struct LogFile {
  std::mutex mu;  // the record stream's lock: Write, rotation and logTime
  std::int64_t logTime = 0;
  std::string fileName;
  int fileFd = -1;
};

LogFile& logFile() {
  static LogFile& f = *new LogFile;
  return f;
}

std::atomic<int> gLevel{0};
std::atomic<void (*)(std::string_view)> gStdoutSink{nullptr};

struct Archives {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};
Archives& archives() {
  static Archives& a = *new Archives;
  return a;
}

std::string recordPrefix(const std::source_location& loc) {
  std::tm tm = platform::clock::localTime(platform::clock::unixNow());
  std::string_view file = loc.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{}: ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, file, loc.line());
}

// Packs a rotated file and sweeps the folder of files three or more days old.
void archiveTask(std::string rotated, std::string dir) {
  platform::process::Options quiet{
      platform::process::Output::Discard, platform::process::Output::Discard, {}};
  runBounded("archiveTask", {"tar", "-zcf", rotated + ".tar.gz", rotated, "--remove-files"}, quiet);
  runBounded("archiveTask",
             {"/bin/sh", "-c", "find " + shellQuote(dir) + " -type f -mtime +2 -exec rm {} \\;"},
             quiet);
  auto& a = archives();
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

void createLogFile(LogFile& lf) {
  std::string dir = "./";
  if (auto slash = lf.fileName.rfind('/'); slash != std::string::npos) {
    dir = lf.fileName.substr(0, slash + 1);
    std::error_code ec;
    if (slash > 0) std::filesystem::create_directories(lf.fileName.substr(0, slash), ec);
  }
  std::tm tm = platform::clock::localTime(platform::clock::unixNow());
  std::string stamp =
      fmt::format("{}_{:04d}{:02d}{:02d}_{:02d}{:02d}", lf.fileName, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  // Only a log file of our own is rotated: a path that names a device or a
  // link is written through, never moved.
  struct stat st {};
  bool ownFile = ::lstat(lf.fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  std::string rotated;
  if (ownFile) rotated = freeRotatedName(lf.fileName, stamp);
  if (!rotated.empty()) {
    {
      auto& a = archives();
      std::lock_guard lock(a.mu);
      ++a.running;
    }
    // Packed apart so the writer does not wait for tar; with no thread to
    // be had, packed here rather than not at all.
    if (!platform::threads::startDetached([rotated, dir] { archiveTask(rotated, dir); }))
      archiveTask(rotated, dir);
  }
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = ::open(lf.fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (lf.fileFd >= 0) {
        ::fsync(lf.fileFd);
        ::close(lf.fileFd);
      }
      lf.fileFd = fd;
      return;
    }
    if (lf.fileFd >= 0) {
      ::close(lf.fileFd);
      lf.fileFd = -1;
    }
  }
}

// Under the record stream's lock.
void writeStdoutLocked(std::string_view s) {
  if (auto sink = gStdoutSink.load()) {
    sink(s);
    return;
  }
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // errors on standard output are ignored
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The sink of the record stream: one call per record, under the stream's lock.
void Write(LogFile& lf, std::string_view record) {
  if (lf.fileName.empty()) {
    writeStdoutLocked(record);
    return;
  }
  std::int64_t now = platform::clock::unixNow();
  if (lf.logTime + 3600 < now) {
    createLogFile(lf);
    lf.logTime = now;
  }
  if (lf.fileFd < 0) return;  // dropped until the next rotation opens a file
  while (!record.empty()) {
    ssize_t n = ::write(lf.fileFd, record.data(), record.size());
    if (n <= 0) return;
    record.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string makeRecord(std::string_view text, const std::source_location& loc) {
  std::string record = recordPrefix(loc);
  record += text;
  if (record.empty() || record.back() != '\n') record += '\n';
  return record;
}

void emitRecord(std::string_view text, const std::source_location& loc) {
  std::string record = makeRecord(text, loc);
  auto& lf = logFile();
  std::lock_guard lock(lf.mu);
  Write(lf, record);
}

std::string stampedLine(Severity sev, std::string_view message) {
  std::string line = Cur();
  line += sev == Severity::Info ? " INFO : " : " ERROR : ";
  line += message;
  return line;
}

// A line goes to standard output and to the record stream under one lock, so
// both show lines in the same order.
void writeStampedLocked(LogFile& lf, std::string line, const std::source_location& loc) {
  std::string record = makeRecord(line, loc);
  line += '\n';
  writeStdoutLocked(line);
  Write(lf, record);
}

void writeLineLocked(LogFile& lf, Severity sev, std::string_view message,
                     const std::source_location& loc) {
  writeStampedLocked(lf, stampedLine(sev, message), loc);
}

struct DeferredLine {
  std::string line;
  std::source_location loc;
};
// The lines kept by this thread's DeferLines, or none when it has none.
thread_local std::vector<DeferredLine>* tDeferred = nullptr;

}  // namespace

void ConfigLog(const std::string& logFolder, int level) {
  auto& lf = logFile();
  std::lock_guard lock(lf.mu);
  lf.fileName = logFolder;
  gLevel = level;
}

void SetLevel(int level) {
  gLevel = level;
}
int logLevel() {
  return gLevel;
}

bool logEnabled(Severity sev) {
  return gLevel >= (sev == Severity::Info ? 2 : 1);
}

DeferLines::DeferLines() {
  if (tDeferred) return;
  tDeferred = new std::vector<DeferredLine>;
  owner_ = true;
}

DeferLines::~DeferLines() {
  if (!owner_) return;
  std::vector<DeferredLine> lines;
  lines.swap(*tDeferred);
  delete tDeferred;
  tDeferred = nullptr;
  if (lines.empty()) return;
  auto& lf = logFile();
  std::lock_guard lock(lf.mu);
  for (auto& l : lines) writeStampedLocked(lf, std::move(l.line), l.loc);
}

void logLineAnyLevel(Severity sev, std::string_view message, const std::source_location& loc) {
  auto& lf = logFile();
  std::lock_guard lock(lf.mu);
  writeLineLocked(lf, sev, message, loc);
}

void logLine(Severity sev, std::string_view message, const std::source_location& loc) {
  if (!logEnabled(sev)) return;
  if (tDeferred) {
    tDeferred->push_back({stampedLine(sev, message), loc});
    return;
  }
  auto& lf = logFile();
  std::lock_guard lock(lf.mu);
  // Asked again under the lock: a level lowered by a reload holds for every
  // line written after the reload's own.
  if (logEnabled(sev)) writeLineLocked(lf, sev, message, loc);
}

void exitAfterLine(std::string_view message, int status, const std::source_location& loc) {
  auto& lf = logFile();
  // Never released: tasks still running cannot add a line after this one.
  lf.mu.lock();
  if (logEnabled(Severity::Info)) writeLineLocked(lf, Severity::Info, message, loc);
  // The periodic tasks are never joined; leave without running destructors
  // under their feet.
  std::_Exit(status);
}

void writeRecord(std::string_view text, const std::source_location& loc) {
  emitRecord(text, loc);
}

void writeStdout(std::string_view s) {
  auto& lf = logFile();
  std::lock_guard lock(lf.mu);
  writeStdoutLocked(s);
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
  gStdoutSink = sink;
}

void resetLogForTest() {
  waitArchivesForTest();
  auto& lf = logFile();
  std::lock_guard lock(lf.mu);
  if (lf.fileFd >= 0) ::close(lf.fileFd);
  lf.fileFd = -1;
  lf.logTime = 0;
  lf.fileName.clear();
  gLevel = 0;
}

std::int64_t logTimeForTest() {
  auto& lf = logFile();
  std::lock_guard lock(lf.mu);
  return lf.logTime;
}

void waitArchivesForTest() {
  auto& a = archives();
  std::unique_lock lock(a.mu);
  a.cv.wait(lock, [&] { return a.running == 0; });
}

}  // namespace tavro::tool
