#pragma once
// The service's log: every line on standard error, headed by the local date
// and time as "YYYY/MM/DD HH:MM:SS ". The callbacks' lines are queued in the
// order the table changed and written by one writer thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace seatcap {

/// A line begun with the head; append the message, then queueLine it.
std::string beginLine();

/// Queues a line begun by beginLine, adding a line feed unless it ends with
/// one. Cheap and never blocks on output, so it may be called under the
/// table lock, which keeps the lines in the order of the changes. While
/// 8192 lines wait for the writer the line is dropped and counted; one line
/// tells how many once the writer catches up.
void queueLine(std::string_view line);

/// Hands the queued lines to the writer thread, or writes them here when no
/// thread could be had for it.
void writeQueued();

/// Writes one line to standard error headed by the local "YYYY/MM/DD HH:MM:SS ";
/// a line feed is added unless `text` ends with one. Lines queued before it
/// are written first.
void logPrint(std::string_view text);

/// Writes every queued line now. The callbacks' lines are written by a writer
/// thread within a few milliseconds, many in one write.
void flushLog();

/// Lines dropped so far because the queue was full.
std::uint64_t droppedLines();

/// Receives every log line (head included) instead of standard error; an
/// empty function restores standard error.
void setLogSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace seatcap
