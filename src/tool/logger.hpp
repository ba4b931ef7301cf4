#pragma once
// The agent's log: II (information) and EE (error) lines filtered by one
// process-wide level, each written plainly to standard output and as a
// prefixed record to the hourly rotated log file.
//
// A caller only queues its line: one writer thread (platform/line_writer)
// writes standard output and the file, rotates, syncs and hands the
// archiving to a thread of its own. A full queue drops lines (counted, and
// told in one line once there is room again) rather than hold the caller.
// When standard output is the journal, its copy of each line begins with
// the line's syslog priority ("<3>" errors, "<4>" warnings, "<6>" the rest).
//
// Usage reads like a printf call with {} placeholders:
//   II("loadStreams() success");
//   EE("loadStreams() failed : {}", err);

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace tavro::tool {

/// Sets the log file path and the level (the entry passes 3) and makes the
/// writer's and the archiver's threads. An empty path sends records to
/// standard output instead of a file. "" or why a thread could not be had:
/// the agent must not run without its log then.
std::string ConfigLog(const std::string& logFolder, int level);

/// Writes one error line straight to standard output, for the log that
/// could not start.
void writeStartFailure(std::string_view message);

/// Sets the level: 0 or less writes nothing, 1 errors only, 2 or more all.
/// Every line queued after it returns is judged by the new level.
void SetLevel(int level);

/// Current level.
int logLevel();

/// Warnings show with errors (level 1 or more), with the word " WARN : ".
enum class Severity { Info, Warning, Error };

/// Writes one line of the given severity if the level lets it through.
void logLine(Severity sev, std::string_view message, const std::source_location& loc);

/// Writes one line of the given severity whatever the level.
void logLineAnyLevel(Severity sev, std::string_view message,
                     const std::source_location& loc = std::source_location::current());

/// True when a line of this severity would be written (avoids formatting).
bool logEnabled(Severity sev);

/// Writes one information line, then ends the process with `status` once
/// the lines queued so far are out (waiting a few seconds at most); no
/// other thread's line can follow it.
[[noreturn]] void exitAfterLine(std::string_view message, int status,
                                const std::source_location& loc = std::source_location::current());

/// Writes a record straight to the record stream: no level filter, no copy
/// on standard output. For diagnostics of libraries and the alert sender.
void writeRecord(std::string_view text,
                 const std::source_location& loc = std::source_location::current());

/// Writes text straight to standard output: no level, no record. For the few
/// outputs that must show whatever the configured level; `sev` is only the
/// journal's priority.
void writeStdout(std::string_view text, Severity sev = Severity::Info);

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

/// Waits until every line queued so far is written, or `limit` has passed;
/// true when they are. For the ways out of the process: a line queued
/// before it ends must not be lost. Runs at exit by itself.
bool flushLog(std::chrono::milliseconds limit);

/// Lines dropped so far because the queue was full.
std::uint64_t droppedLines();

/// Test hooks: where the standard output copy and stdout records go (nullptr
/// restores the real standard output), and a reset of the writer's state.
/// While a sink is set, each call returns once its line reached the sink,
/// so a test reads what it has just written.
void setStdoutSinkForTest(void (*sink)(std::string_view));
void resetLogForTest();

/// The writer's rotation time (Unix seconds, 0 before the first rotation).
std::int64_t logTimeForTest();

/// Runs until every archive task started so far has ended; for tests.
void waitArchivesForTest();

}  // namespace tavro::tool
