#pragma once
// Outside text in log lines. A client id, a stream name, a portal's reason or
// a file's content may hold line feeds; written as they are, they would end
// the line and let a peer write lines that look like the daemon's own. Control
// characters are written as escapes instead; every other byte, UTF-8 included,
// is kept, so ordinary lines stay exactly as they were.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace platform::logsafe {

/// Appends `text` with each byte below 0x20 and 0x7F written as an escape:
/// "\n", "\r", "\t", otherwise "\x" and two lower-case hexadecimal digits.
void appendEscaped(std::string& out, std::string_view text);

/// `text` escaped as by appendEscaped.
std::string escape(std::string_view text);

/// Outside text for a format argument: "{}" writes it escaped, without a copy.
struct Safe {
  std::string_view text;
};
inline Safe safe(std::string_view text) {
  return {text};
}

}  // namespace platform::logsafe

template <>
struct fmt::formatter<platform::logsafe::Safe> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(platform::logsafe::Safe s, FormatContext& ctx) const -> decltype(ctx.out()) {
    auto out = ctx.out();
    std::string_view rest = s.text;
    while (!rest.empty()) {
      std::size_t plain = 0;
      while (plain < rest.size() && static_cast<unsigned char>(rest[plain]) >= 0x20 &&
             rest[plain] != 0x7F)
        ++plain;
      out = std::copy(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(plain), out);
      rest.remove_prefix(plain);
      if (rest.empty()) break;
      std::string escaped;
      platform::logsafe::appendEscaped(escaped, rest.substr(0, 1));
      out = std::copy(escaped.begin(), escaped.end(), out);
      rest.remove_prefix(1);
    }
    return out;
  }
};
