#include "tool/logger.hpp"

#include "platform/clock.hpp"
#include "platform/journal.hpp"
#include "platform/line_writer.hpp"
#include "platform/process.hpp"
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
#include <system_error>
#include <thread>
#include <vector>

namespace tavro::tool {
namespace {

namespace journal = platform::journal;
using platform::lines::Batch;
using platform::lines::Part;

// How much may wait for the writer. A line is a few hundred bytes, so the
// count bounds the memory; the byte bound holds the rare line that carries
// a whole stream list, which may pass it by one line.
constexpr std::size_t kQueueLines = 8192;
constexpr std::size_t kQueueBytes = 64u << 20;

// How long a way out of the process waits for the lines before it.
constexpr auto kExitFlushLimit = std::chrono::seconds(5);

// Rotations waiting for the archiver: one an hour, so a few are plenty;
// beyond them a rotated file stays unpacked until the folder's sweep.
constexpr std::size_t kArchiveJobs = 16;

// A part's tag: the line's journal priority, and whether it is the record
// (for the record stream) or the copy for standard output.
constexpr std::uint8_t kRecord = 1;
std::uint8_t tagOf(journal::Priority p, bool record) {
  return static_cast<std::uint8_t>(p << 1 | (record ? kRecord : 0));
}
journal::Priority priorityOf(std::uint8_t tag) {
  return static_cast<journal::Priority>(tag >> 1);
}
journal::Priority priorityOf(Severity sev) {
  switch (sev) {
    case Severity::Info:
      return journal::kInfo;
    case Severity::Warning:
      return journal::kWarning;
    case Severity::Error:
      return journal::kError;
  }
  return journal::kInfo;
}

std::atomic<int> gLevel{0};
std::atomic<std::int64_t> gLogTime{0};
std::atomic<void (*)(std::string_view)> gStdoutSink{nullptr};
std::atomic<bool> gJournal{false};

bool enabledAt(int level, Severity sev) {
  return level >= (sev == Severity::Info ? 2 : 1);
}
// Judged under the queue's lock, against the level as it stands then.
bool admitInfo() {
  return enabledAt(gLevel.load(), Severity::Info);
}
bool admitError() {
  return enabledAt(gLevel.load(), Severity::Error);
}
auto admitOf(Severity sev) {
  return sev == Severity::Info ? &admitInfo : &admitError;
}

// The log file: its path and the current file. Lives until exit, as the
// writer does: tasks that are never joined may log while main returns.
struct Files {
  std::mutex pathMu;
  std::string fileName;  // under pathMu

  // The writing side, held by the write callback (one at a time).
  std::mutex mu;
  std::string openName;  // the path the current file was opened for
  int fileFd = -1;
};
Files& files() {
  static Files& f = *new Files;
  return f;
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

std::string_view levelWord(Severity sev) {
  switch (sev) {
    case Severity::Info:
      return " INFO : ";
    case Severity::Warning:
      return " WARN : ";
    case Severity::Error:
      return " ERROR : ";
  }
  return " INFO : ";
}

std::string stampedLine(Severity sev, std::string_view message) {
  std::string line = Cur();
  line += levelWord(sev);
  line += message;
  return line;
}

// A line as it is queued: the plain copy and the record, made by the
// caller so both carry the time the line was made.
struct Entry {
  std::string out, record;
  journal::Priority priority;
};
Entry lineEntry(Severity sev, std::string_view message, const std::source_location& loc) {
  Entry e;
  std::string line = stampedLine(sev, message);
  e.record = makeRecord(line, loc);
  line += '\n';
  e.out = std::move(line);
  e.priority = priorityOf(sev);
  return e;
}

// Packs rotated files and sweeps their folder, on a thread of its own, so
// a slow tar holds neither the writer nor anyone who logs.
struct Archiver {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::string>> jobs;  // rotated name, folder
  int running = 0;                                       // queued or being packed
  bool started = false;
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

std::string startArchiver() {
  auto& a = archiver();
  std::lock_guard lock(a.mu);
  if (a.started) return "";
  try {
    std::thread(archiverLoop).detach();
  } catch (const std::system_error& e) {
    return e.what();
  }
  a.started = true;
  return "";
}

// Called by the writer; its callers never wait for the packing.
void archiveLater(const std::string& rotated, const std::string& dir) {
  auto& a = archiver();
  std::lock_guard lock(a.mu);
  if (a.jobs.size() >= kArchiveJobs) return;
  ++a.running;
  a.jobs.emplace_back(rotated, dir);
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

// The rotation step; under Files::mu.
void createLogFile(Files& f) {
  const std::string& fileName = f.openName;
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
      if (f.fileFd >= 0) {
        ::fsync(f.fileFd);
        ::close(f.fileFd);
      }
      f.fileFd = fd;
      return;
    }
    if (f.fileFd >= 0) {
      ::close(f.fileFd);
      f.fileFd = -1;
    }
  }
}

// What one batch writes, gathered so that a burst of lines costs a few
// writes instead of two per line.
struct Output {
  void (*sink)(std::string_view) = nullptr;
  bool journal = false;
  std::string out, file;

  // The copy for standard output; the journal reads its priority prefix.
  void toStdout(std::string_view s, journal::Priority p) {
    if (sink) return sink(s);  // one call per line, as tests read them
    if (journal)
      journal::appendPrefixed(out, s, p);
    else
      out += s;
    if (out.size() >= kChunk) flushStdout();
  }
  // A record sent to standard output: the record stream is never prefixed.
  void recordToStdout(std::string_view s) {
    if (sink) return sink(s);
    out += s;
    if (out.size() >= kChunk) flushStdout();
  }
  void flushStdout() {
    platform::lines::writeAll(STDOUT_FILENO, out);
    out.clear();
  }
  void flushFile(int fd) {
    if (fd >= 0) platform::lines::writeAll(fd, file);
    file.clear();
  }
  static constexpr std::size_t kChunk = 64 * 1024;
};

// The sink of the record stream, one call per record; under Files::mu.
void Write(Files& f, Output& o, std::string_view record) {
  if (f.openName.empty()) return o.recordToStdout(record);
  std::int64_t now = platform::clock::unixNow();
  if (gLogTime.load() + 3600 < now) {
    o.flushFile(f.fileFd);  // the records before the rotation go to the old file
    createLogFile(f);
    gLogTime = now;
  }
  // Without a file the record is dropped until the next rotation opens one.
  if (f.fileFd < 0) return;
  o.file += record;
  if (o.file.size() >= Output::kChunk) o.flushFile(f.fileFd);
}

void writeBatch(const Batch& batch) {
  auto& f = files();
  std::string fileName;
  {
    std::lock_guard lock(f.pathMu);
    fileName = f.fileName;
  }
  std::lock_guard lock(f.mu);
  if (fileName != f.openName) {
    // A new path starts with a rotation, as the first record does.
    if (f.fileFd >= 0) ::close(f.fileFd);
    f.fileFd = -1;
    f.openName = fileName;
    gLogTime = 0;
  }
  Output o{gStdoutSink.load(), gJournal.load(), {}, {}};
  batch.forEach([&](std::uint8_t tag, std::string_view text) {
    if (tag & kRecord)
      Write(f, o, text);
    else
      o.toStdout(text, priorityOf(tag));
  });
  o.flushStdout();
  o.flushFile(f.fileFd);
}

// The one line that tells of lines lost, placed where they would have been.
void tellDropped(std::uint64_t n, Batch& batch) {
  if (!admitError()) return;
  Entry e = lineEntry(Severity::Error,
                      fmt::format("logWriter() {} lines dropped: standard output or the log "
                                  "file did not keep up",
                                  n),
                      std::source_location::current());
  batch.add({{tagOf(e.priority, false), e.out}, {tagOf(e.priority, true), e.record}});
}

platform::lines::Writer& writer() {
  static platform::lines::Writer& w = *new platform::lines::Writer({
      .maxEntries = kQueueLines,
      .maxBytes = kQueueBytes,
      .gather = {},
      .write = writeBatch,
      .tellDropped = tellDropped,
  });
  return w;
}

// With a test sink each call returns once its line reached the sink.
void afterQueued(std::uint64_t seq) {
  if (seq != 0 && gStdoutSink.load()) writer().waitWritten(seq, std::chrono::seconds(30));
}

void queueLine(const Entry& e, bool (*admit)()) {
  afterQueued(writer().add({{tagOf(e.priority, false), e.out}, {tagOf(e.priority, true), e.record}},
                           admit));
}

void flushAtExit() {
  flushLog(kExitFlushLimit);
}

}  // namespace

std::string ConfigLog(const std::string& logFolder, int level) {
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(flushAtExit); });
  gJournal = journal::isJournalStream(STDOUT_FILENO);
  auto& f = files();
  {
    std::lock_guard lock(f.pathMu);
    f.fileName = logFolder;
  }
  writer().underQueueLock([level] { gLevel = level; });
  if (auto err = writer().start(); !err.empty()) return "log writer thread: " + err;
  if (auto err = startArchiver(); !err.empty()) return "log archiver thread: " + err;
  return "";
}

void SetLevel(int level) {
  // Under the queue's lock: a line queued after this returns was judged by
  // the new level, so none slips in after a reload's own line.
  writer().underQueueLock([level] { gLevel = level; });
}
int logLevel() {
  return gLevel;
}

bool logEnabled(Severity sev) {
  return enabledAt(gLevel.load(std::memory_order_relaxed), sev);
}

void logLineAnyLevel(Severity sev, std::string_view message, const std::source_location& loc) {
  queueLine(lineEntry(sev, message, loc), nullptr);
}

void logLine(Severity sev, std::string_view message, const std::source_location& loc) {
  if (!logEnabled(sev)) return;
  // Judged again under the queue's lock: a level lowered by a reload holds
  // for every line queued after the reload's own.
  queueLine(lineEntry(sev, message, loc), admitOf(sev));
}

void writeStartFailure(std::string_view message) {
  std::string line = stampedLine(Severity::Error, message) + "\n";
  std::string out;
  if (journal::isJournalStream(STDOUT_FILENO))
    journal::appendPrefixed(out, line, journal::kError);
  else
    out = std::move(line);
  platform::lines::writeAll(STDOUT_FILENO, out);
}

void exitAfterLine(std::string_view message, int status, const std::source_location& loc) {
  Entry e = lineEntry(Severity::Info, message, loc);
  // The last line goes out even into a full queue; tasks still running
  // cannot add a line after it.
  writer().addLast({{tagOf(e.priority, false), e.out}, {tagOf(e.priority, true), e.record}},
                   &admitInfo);
  flushLog(kExitFlushLimit);
  // The periodic tasks are never joined; leave without running destructors
  // under their feet.
  std::_Exit(status);
}

bool flushLog(std::chrono::milliseconds limit) {
  return writer().flush(limit);
}

std::uint64_t droppedLines() {
  return writer().dropped();
}

void writeRecord(std::string_view text, const std::source_location& loc) {
  std::string record = makeRecord(text, loc);
  afterQueued(writer().add({{tagOf(journal::kInfo, true), record}}));
}

void writeStdout(std::string_view s, Severity sev) {
  if (s.empty()) return;
  afterQueued(writer().add({{tagOf(priorityOf(sev), false), s}}));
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
  auto& f = files();
  {
    std::lock_guard lock(f.pathMu);
    f.fileName.clear();
  }
  {
    std::lock_guard lock(f.mu);
    if (f.fileFd >= 0) ::close(f.fileFd);
    f.fileFd = -1;
    f.openName.clear();
  }
  writer().reopenForTest();
  gLogTime = 0;
  SetLevel(0);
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
