#pragma once
// Whole-file reads and system error texts in the form operators see in the
// log lines ("open /x/config.json: no such file or directory").

#include <cstddef>
#include <limits>
#include <string>

namespace platform::files {

/// strerror text with a lower-case first letter.
std::string errnoText(int err);

/// Why a whole-file read failed; empty `error` when it did not.
struct ReadError {
  std::string error;
  /// The file is a regular file of more than the limit; `error` says so
  /// ("read <path>: file is larger than <limit> bytes"). Otherwise the file
  /// could not be opened or read, or is not a regular file.
  bool tooLarge = false;
};

/// Reads the whole of a regular file of at most `limit` bytes into `out`.
/// Anything else (a FIFO, a device such as /dev/zero, a folder) is refused
/// without being read, so a wrong path can neither block the caller nor
/// exhaust its memory ("open <path>: not a regular file").
ReadError readRegularFile(const std::string& path, std::size_t limit, std::string& out);

/// readRegularFile without a size limit. Returns "" or the error
/// ("open <path>: <reason>", "read <path>: <reason>").
std::string readFile(const std::string& path, std::string& out);

}  // namespace platform::files
