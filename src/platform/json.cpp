/*
 * Parses text into Boost.JSON values and supplies the string escaping, key lookup, error wording
 * and float output that the header's templates call. Both parse functions go through one helper
 * that reports where the value ended: one ignores that offset, the other scans the rest of the
 * text from it. Errors are returned as strings, empty for success, and no state is kept between
 * calls.
 */
#include "platform/json.hpp"

#include "platform/format.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <cctype>

namespace platform::json {

namespace {

// Parses the first JSON value of `text`; `end` is the offset just after it.
std::string parseFirstAt(std::string_view text, boost::json::value& out, std::size_t& end) {
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  // Blank input has its own text, apart from the "unexpected EOF" of a value that is cut short.
  if (start == text.size()) return "EOF";
  boost::json::parse_options opt;
  opt.max_depth = 64;
  boost::json::parser p({}, opt);
  boost::system::error_code ec;
  // write_some accepts text after the value and returns how much it consumed; n counts from start,
  // not from the beginning of text.
  std::size_t n = p.write_some(text.data() + start, text.size() - start, ec);
  if (ec == boost::json::error::incomplete) return "unexpected EOF";
  if (ec) {
    std::size_t at = start + n;
    if (at < text.size())
      return fmt::format("invalid character {:?} at offset {}: {}", text[at], at, ec.message());
    return fmt::format("invalid JSON at offset {}: {}", at, ec.message());
  }
  out = p.release();
  end = start + n;
  return "";
}

}  // namespace

std::string parseFirst(std::string_view text, boost::json::value& out) {
  std::size_t end = 0;
  return parseFirstAt(text, out, end);
}

std::string parseWhole(std::string_view text, boost::json::value& out) {
  std::size_t end = 0;
  if (auto err = parseFirstAt(text, out, end); !err.empty()) return err;
  for (std::size_t at = end; at < text.size(); ++at) {
    if (std::isspace(static_cast<unsigned char>(text[at]))) continue;
    // The value was already stored, so it is reset to keep a refused reply from being used. For
    // {"a":1} x the error names 'x' at offset 8.
    out = nullptr;
    return fmt::format("invalid character {:?} after top-level value at offset {}", text[at], at);
  }
  return "";
}

void appendQuoted(std::string& o, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  o += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        o += "\\\"";
        continue;
      case '\\':
        o += "\\\\";
        continue;
      case '\n':
        o += "\\n";
        continue;
      case '\r':
        o += "\\r";
        continue;
      case '\t':
        o += "\\t";
        continue;
      case '\b':
        o += "\\b";
        continue;
      case '\f':
        o += "\\f";
        continue;
      case '<':
      case '>':
      case '&':
        o += "\\u00";
        o += hex[c >> 4];
        o += hex[c & 15];
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      o += "\\u00";
      o += hex[c >> 4];
      o += hex[c & 15];
      continue;
    }
    if (c < 0x80) {
      o += static_cast<char>(c);
      continue;
    }
    // Bytes that are not UTF-8 (a push log line can hold anything) become
    // U+FFFD, as a standard encoder writes them, so the output stays valid.
    std::size_t n = text::utf8Length(s.substr(i));
    // Only this one byte is passed over, and the next byte is judged afresh.
    if (n == 0) {
      o += "\\ufffd";
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; a standard encoder escapes them.
    if (c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask in the condition turns both A8 and A9 into A8, so the last byte is looked at
      // again to tell the two apart.
      o += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    o.append(s.data() + i, n);
    // The loop's own ++i adds the last step: a three-byte sequence moves i by 2 here and by 1
    // there.
    i += n - 1;
  }
  o += '"';
}

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The fallback walks the object in its order, so looking up "id" in {"ID":1,"Id":2} finds 1. The
// pointer refers into obj and is good only while obj lives unchanged.
const boost::json::value* findKey(const boost::json::object& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (const auto& kv : obj)
    if (sameKey(kv.key(), key)) return &kv.value();
  return nullptr;
}

namespace detail {

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      return "null";
  }
  return "value";
}

// A number is quoted with its value, as in "cannot unmarshal number 7 into struct field T.name of
// type string".
std::string typeError(const boost::json::value& v, std::string_view where,
                      std::string_view goType) {
  std::string what(kindName(v));
  if (v.is_number()) {
    what += ' ';
    what += boost::json::serialize(v);
  }
  // A dot marks a record's field. The record decoder passes the type name as both arguments at the
  // top level, so a type name that itself holds a dot must not be taken for a field.
  if (where.find('.') != std::string_view::npos && where != goType)
    return fmt::format("json: cannot unmarshal {} into struct field {} of type {}", what, where,
                       goType);
  return fmt::format("json: cannot unmarshal {} into value of type {}", what, goType);
}

void encodeValue(std::string& o, double v, int, std::string_view, std::string_view) {
  o += format::formatJsonFloat(v);
}

}  // namespace detail
}  // namespace platform::json
