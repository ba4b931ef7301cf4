#pragma once
// Push-log housekeeping: the one owner of everything that changes files
// under logs/ (trimming here, expiry in expiry.cpp).

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tavro::sync {

/// Trims every "*.log" file directly in `dir` (the directory text is part of
/// the glob pattern) larger than `maxSize` bytes to its last `targetSize`
/// bytes, in place, logging each file and a summary. Returns "" or the error:
/// a bad argument (nothing done), a malformed pattern, or the count of files
/// that failed.
std::string CleanupLogFiles(const std::string& dir, std::int64_t maxSize, std::int64_t targetSize);

/// Cuts the file at `path` to at most its last `targetSize` bytes, in
/// place, so a writer's append descriptor stays valid: the head is removed
/// in whole blocks where the file system can (a line torn at the new start is
/// blanked), else the tail is copied to the start until the file stops
/// growing and cut there. Either way what is appended during the trim is
/// kept and the file holds whole lines. `size` is the size last seen; the
/// file's present size counts. Returns "" or the error.
std::string trimLogFileShell(const std::string& path, std::int64_t size, std::int64_t targetSize);

/// The trim's cuts of one file: bytes removed from its head in all, and a
/// count that is odd while a cut is under way. A reader that saw the same
/// even count before and after a read read a file no trim moved meanwhile.
struct HeadCuts {
  std::uint64_t seq = 0;
  std::int64_t removed = 0;
};
HeadCuts headCutsOf(dev_t dev, ino_t ino);

/// Changes whenever a cut of any file begins or ends; a reader that sees it
/// unchanged need not ask headCutsOf.
std::uint64_t headCutEpoch();

}  // namespace tavro::sync

namespace tavro::tool {

/// Deletes every "*.log" entry below `dir` (subfolders included, links not
/// followed) last modified more than 24 hours ago. Each deletion and each
/// failure is written to standard output; the walk never stops. Returns "".
std::string CleanExpiredLogFiles(const std::string& dir);

}  // namespace tavro::tool
