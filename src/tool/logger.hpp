#pragma once
// The agent's log: II (information) and EE (error) lines filtered by one
// process-wide level, each written plainly to standard output and as a
// prefixed record to the hourly rotated log file.
//
// Usage reads like a printf call with {} placeholders:
//   II("loadStreams() success");
//   EE("loadStreams() failed : {}", err);

#include <fmt/format.h>

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace tavro::tool {

/// Sets the log file path and the level (the entry passes 3). An empty path
/// sends records to standard output instead of a file.
void ConfigLog(const std::string& logFolder, int level);

/// Sets the level: 0 or less writes nothing, 1 errors only, 2 or more all.
void SetLevel(int level);

/// Current level.
int logLevel();

enum class Severity { Info, Error };

/// Writes one line of the given severity if the level lets it through.
void logLine(Severity sev, std::string_view message, const std::source_location& loc);

/// Writes one line of the given severity whatever the level.
void logLineAnyLevel(Severity sev, std::string_view message,
                     const std::source_location& loc = std::source_location::current());

/// True when a line of this severity would be written (avoids formatting).
bool logEnabled(Severity sev);

/// While one lives, this thread's lines are kept, stamped with the time they
/// were made, and written when it ends: a pass that logs under a table lock
/// writes after the lock is gone, so a slow standard output holds no reader
/// of the table. Declare it before the lock.
class DeferLines {
 public:
  DeferLines();
  ~DeferLines();
  DeferLines(const DeferLines&) = delete;
  DeferLines& operator=(const DeferLines&) = delete;

 private:
  bool owner_ = false;  // an inner one leaves the lines to the outer
};

/// Writes one information line, then ends the process with `status` at
/// once; no other thread's line can follow it.
[[noreturn]] void exitAfterLine(std::string_view message, int status,
                                const std::source_location& loc = std::source_location::current());

/// Writes a record straight to the record stream: no level filter, no copy
/// on standard output. For diagnostics of libraries and the alert sender.
void writeRecord(std::string_view text,
                 const std::source_location& loc = std::source_location::current());

/// Writes text straight to standard output: no level, no record. For the few
/// outputs that must show whatever the configured level.
void writeStdout(std::string_view text);

/// The local time as "2006-01-02 15:04:05".
std::string Cur();

/// A Unix time as local "2006-01-02 15:04:05".
std::string timeText(std::int64_t unixSeconds);

/// A count of seconds as "%d:%.2d:%.2d" (hours do not wrap at a day).
std::string HHMMSSS(std::int64_t seconds);

template <typename... Args>
struct II {
  II(fmt::format_string<Args...> f, Args&&... args,
     const std::source_location& loc = std::source_location::current()) {
    if (logEnabled(Severity::Info))
      logLine(Severity::Info, fmt::format(f, std::forward<Args>(args)...), loc);
  }
};
template <typename... Args>
II(fmt::format_string<Args...>, Args&&...) -> II<Args...>;

template <typename... Args>
struct EE {
  EE(fmt::format_string<Args...> f, Args&&... args,
     const std::source_location& loc = std::source_location::current()) {
    if (logEnabled(Severity::Error))
      logLine(Severity::Error, fmt::format(f, std::forward<Args>(args)...), loc);
  }
};
template <typename... Args>
EE(fmt::format_string<Args...>, Args&&...) -> EE<Args...>;

/// Test hooks: where the standard output copy and stdout records go (nullptr
/// restores the real standard output), and a reset of the writer's state.
void setStdoutSinkForTest(void (*sink)(std::string_view));
void resetLogForTest();

/// The writer's rotation time (Unix seconds, 0 before the first rotation).
std::int64_t logTimeForTest();

/// Runs until every archive task started so far has ended; for tests.
void waitArchivesForTest();

}  // namespace tavro::tool
