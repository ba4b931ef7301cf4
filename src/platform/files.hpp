#pragma once
// Whole-file reads and system error texts in the form operators see in the
// log lines ("open /x/config.json: no such file or directory").

#include <string>

namespace platform::files {

/// strerror text with a lower-case first letter.
std::string errnoText(int err);

/// Reads the whole file into `out`. Returns "" or the error
/// ("open <path>: <reason>", "read <path>: <reason>").
std::string readFile(const std::string& path, std::string& out);

}  // namespace platform::files
