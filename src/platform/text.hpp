#pragma once
// Text helpers shared by both daemons.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

/// The ASCII white space that blank-separated texts are split at.
inline constexpr std::string_view kBlanks = " \t\n\v\f\r";

/// The blank-separated fields of `s`, in order.
std::vector<std::string_view> splitFields(std::string_view s);

/// `s` split at every "\n"; the last piece is whatever follows the last one.
std::vector<std::string_view> splitLines(std::string_view s);

/// `s` without leading and trailing white space: the ASCII blanks and the
/// Unicode spaces (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
/// U+202F, U+205F, U+3000) in UTF-8.
std::string_view trimSpace(std::string_view s);

/// Length of the well-formed UTF-8 sequence at the start of `s` (its first
/// byte 0x80 or above), or 0 when it is not one.
std::size_t utf8Length(std::string_view s);

/// `s` in double quotes with quotes, backslashes, control characters and
/// bytes that are not UTF-8 escaped, as error texts show a parsed input.
std::string quote(std::string_view s);

/// A decimal integer: the value, or an error text such as
/// `strconv.Atoi: parsing "99999999999999999999": value out of range`.
struct IntResult {
  std::int64_t value = 0;
  std::string error;
};
IntResult parseInt(std::string_view s);

/// A floating number as the standard float parser reads it: an optional
/// sign, decimal or 0x-hexadecimal digits with an optional exponent, or
/// inf / infinity / nan in any letter case. The value, or an error text such
/// as `strconv.ParseFloat: parsing "N/A": invalid syntax`.
struct FloatResult {
  double value = 0;
  std::string error;
};
FloatResult parseFloat(std::string_view s);

/// Whether `given` equals `want`, in time that depends only on the length
/// of `want`, so that a caller cannot find a secret byte by byte.
bool secretEquals(std::string_view given, std::string_view want);

}  // namespace platform::text
