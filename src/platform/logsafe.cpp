/*
 * Rewrites control bytes so that outside text stays on one log line; escape is appendEscaped into
 * a fresh string.
 */
#include "platform/logsafe.hpp"

namespace platform::logsafe {

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Compared unsigned, since UTF-8 bytes would be negative in a signed char and fall below 0x20.
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
}

std::string escape(std::string_view text) {
  std::string out;
  appendEscaped(out, text);
  return out;
}

}  // namespace platform::logsafe
