#pragma once
// Percent-coding as URLs and query strings have it, by Boost.URL: the one
// place the daemons decode or encode it.

#include <string>
#include <string_view>

namespace platform::url {

/// Decodes the "%XX" escapes of `in` into `out`; with `plusIsSpace` a "+"
/// is a blank, as in a query string. False on a malformed escape (a "%" not
/// followed by two hex digits); `out` is then left unspecified.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace = false);

/// Encodes every byte of `in` but the unreserved characters of RFC 3986
/// (letters, digits, "-", ".", "_", "~") as "%XX" with capital hex digits.
std::string percentEncode(std::string_view in);

}  // namespace platform::url
