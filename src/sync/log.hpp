#pragma once
// Push-log housekeeping.

#include <cstdint>
#include <string>

namespace tavro::sync {

/// Trims every push log in `dir` above `maxSize` bytes to its last `targetSize` bytes.
void CleanupLogFiles(const std::string& dir, std::int64_t maxSize, std::int64_t targetSize);

}  // namespace tavro::sync
