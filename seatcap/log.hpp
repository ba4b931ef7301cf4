#pragma once
// The service's log: every line on standard error, headed by the local date
// and time as "YYYY/MM/DD HH:MM:SS ". Lines are queued in the order they
// were made (the callbacks' in the order the table changed) and written by
// one writer thread (platform/line_writer). When standard error is the
// journal, each line begins with its syslog priority ("<3>", "<4>", "<6>").

#include "platform/journal.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace seatcap {

using Priority = platform::journal::Priority;
using platform::journal::kError;
using platform::journal::kInfo;
using platform::journal::kWarning;

/// Makes the writer thread and looks whether standard error is the
/// journal; called first by the entry. "" or why the thread could not be
/// had: the service must not run without its log then.
std::string startLog();

/// Writes one error line straight to standard error, for the log that could
/// not start.
void writeStartFailure(std::string_view text);

/// A line begun with the head; append the message, then queueLine it.
std::string beginLine();

/// Queues a line begun by beginLine, adding a line feed unless it ends with
/// one. Cheap and never blocks on output, so it may be called under the
/// table lock, which keeps the lines in the order of the changes. While
/// 8192 lines wait for the writer the line is dropped and counted; one line
/// tells how many once the writer catches up.
void queueLine(std::string_view line, Priority priority = kInfo);

/// Wakes the writer for the lines queued so far (queueLine does already;
/// kept for callers that queue several lines and then hand them over).
void writeQueued();

/// Queues one line headed by the local "YYYY/MM/DD HH:MM:SS "; a line feed
/// is added unless `text` ends with one. Never waits for the output, so a
/// handler may log; flushLog() waits for it. An information line.
void logPrint(std::string_view text);
/// The same with the line's priority.
void logAt(Priority priority, std::string_view text);

/// Waits until every queued line is written (a few seconds at most); with
/// no writer thread (tests) writes them here.
void flushLog();

/// Lines dropped so far because the queue was full.
std::uint64_t droppedLines();

/// Receives every log line (head included, no priority) instead of standard
/// error; an empty function restores standard error.
void setLogSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace seatcap
