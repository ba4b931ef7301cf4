#pragma once
// systemd's journal as a daemon's standard output or error: journald reads
// a "<N>" at the start of a line as the line's syslog priority and strips
// it, so an operator can ask for errors only (journalctl -p err).

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::journal {

/// Syslog priorities the daemons write.
enum Priority : std::uint8_t { kError = 3, kWarning = 4, kInfo = 6 };

/// Whether `fd` is the stream systemd connected to the journal: the
/// environment's JOURNAL_STREAM names its device and inode ("dev:ino", as
/// sd-daemon(3) describes) and fstat of `fd` finds the same. A stream
/// redirected elsewhere by the unit or a shell is not the journal.
bool isJournalStream(int fd);

/// Appends `text` to `out` with "<priority>" at the start of each of its
/// lines.
void appendPrefixed(std::string& out, std::string_view text, Priority priority);

}  // namespace platform::journal
