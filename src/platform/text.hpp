#pragma once
// Small text helpers shared by the readers of kernel files, process listings
// and command output.

#include <string_view>
#include <vector>

namespace platform::text {

/// The ASCII white space that blank-separated texts are split at.
inline constexpr std::string_view kBlanks = " \t\n\v\f\r";

/// `s` without leading and trailing blanks.
std::string_view trimBlanks(std::string_view s);

/// The blank-separated fields of `s`, in order.
std::vector<std::string_view> splitFields(std::string_view s);

/// `s` split at every "\n"; the last piece is whatever follows the last one.
std::vector<std::string_view> splitLines(std::string_view s);

}  // namespace platform::text
