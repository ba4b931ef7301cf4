#pragma once
// Push-log housekeeping.

#include <cstdint>
#include <string>

namespace tavro::sync {

/// Trims every "*.log" file directly in `dir` (the directory text is part of
/// the glob pattern) larger than `maxSize` bytes to its last `targetSize`
/// bytes, in place, logging each file and a summary. Returns "" or the error:
/// a bad argument (nothing done), a malformed pattern, or the count of files
/// that failed.
std::string CleanupLogFiles(const std::string& dir, std::int64_t maxSize, std::int64_t targetSize);

/// Moves the last `targetSize` of the `size` bytes of the file at `path` to
/// its start and cuts it there. The file is rewritten in place, never
/// replaced, so a writer's append descriptor stays valid; bytes appended
/// after `size` was read are cut off. Returns "" or the error.
std::string trimLogFileShell(const std::string& path, std::int64_t size, std::int64_t targetSize);

}  // namespace tavro::sync
