/*
 * Splits and trims text, recognises UTF-8, quotes input for error texts, parses numbers and
 * compares secrets. The splitting and trimming functions return views into the caller's buffer,
 * which must outlive them. parseInt and parseFloat check the syntax themselves before converting,
 * and report failure through the result's error, whose text quote() helps build. quote() in turn
 * relies on utf8Length to tell which bytes above 0x7F can be copied as they stand.
 */
#include "platform/text.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace platform::text {

namespace {

// Goes through unsigned char because plain char may be signed: 0xC2 would then widen to a huge
// value and match none of the comparisons below.
std::size_t byte(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Length of the white space character that starts at `i`, or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  // `i` must lie inside `s`. The bytes left are counted before any further read, so a sequence cut
  // off by the end counts as no space.
  std::size_t c = byte(s, i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  std::size_t left = s.size() - i;
  if (c == 0xC2 && left >= 2) return byte(s, i + 1) == 0x85 || byte(s, i + 1) == 0xA0 ? 2 : 0;
  if (left < 3) return 0;
  std::size_t c1 = byte(s, i + 1), c2 = byte(s, i + 2);
  if (c == 0xE1) return c1 == 0x9A && c2 == 0x80 ? 3 : 0;
  // E2 80 80 to E2 80 8A are U+2000 to U+200A; the last bytes A8, A9 and AF give U+2028, U+2029
  // and U+202F.
  if (c == 0xE2 && c1 == 0x80)
    return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
  if (c == 0xE2 && c1 == 0x81) return c2 == 0x9F ? 3 : 0;
  if (c == 0xE3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;
  return 0;
}

// Length of the white space character that ends just before `end`, or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  // Tries the lengths spaceAt can return, with the text cut at `end` so that no match runs past
  // it. For "a" followed by C2 A0, A0 alone fails and the pair gives 2.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n)
    if (spaceAt(s.substr(0, end), end - n) == n) return n;
  return 0;
}

}  // namespace

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // Skipping to the next non-blank first means that runs of blanks, and blanks at either end, give
  // no empty field.
  while ((i = s.find_first_not_of(kBlanks, i)) != std::string_view::npos) {
    std::size_t j = s.find_first_of(kBlanks, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find('\n', i);
    if (j == std::string_view::npos) {
      // Also reached for an empty `s` or after a final newline, so the result has at least one
      // piece: "a\n" gives "a" and "".
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = spaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  // Stops at `b`: when `s` is all white space the first loop has used it up, and the result is
  // empty.
  while (e > b) {
    std::size_t n = spaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// Length of the well-formed UTF-8 sequence at the start of `s` (lead byte
// 0x80 or above), or 0: overlong forms, surrogates and values above U+10FFFF
// are not well formed.
std::size_t utf8Length(std::string_view s) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(0);
  std::size_t n;
  // Only the second byte's range depends on the lead byte. Raising `lo` for E0 and F0 shuts out
  // overlong forms, lowering `hi` for ED shuts out surrogates, and lowering it for F4 shuts out
  // values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  return n;
}

std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string o = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        o += "\\\"";
        continue;
      case '\\':
        o += "\\\\";
        continue;
      case '\a':
        o += "\\a";
        continue;
      case '\b':
        o += "\\b";
        continue;
      case '\f':
        o += "\\f";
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
      case '\v':
        o += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      o += "\\x";
      o += hex[c >> 4];
      o += hex[c & 15];
      continue;
    }
    if (c < 0x80) {
      o += static_cast<char>(c);
      continue;
    }
    std::size_t n = utf8Length(s.substr(i));
    // Only this one byte is escaped, and the next is examined afresh: C3 followed by "(" becomes
    // \xc3(.
    if (n == 0) {
      o += "\\x";
      o += hex[c >> 4];
      o += hex[c & 15];
      continue;
    }
    o.append(s.data() + i, n);
    // The loop's own ++i steps over the last byte of the sequence.
    i += n - 1;
  }
  o += '"';
  return o;
}

IntResult parseInt(std::string_view s) {
  IntResult r;
  auto bad = [&](std::string_view why) {
    r.value = 0;
    r.error = "strconv.Atoi: parsing " + quote(s) + ": " + std::string(why);
    return r;
  };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return bad("invalid syntax");
  std::uint64_t v = 0;
  // Only digits are left here, so from_chars can fail only when the number exceeds 64 bits.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A magnitude of 2^63 fits only with a minus sign; without one the largest is 2^63 - 1.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (ec != std::errc() || v > (neg ? limit : limit - 1)) return bad("value out of range");
  // Negated while unsigned, where wrapping is defined: for 2^63, ~v + 1 is 2^63 again and converts
  // to the smallest int64_t, whereas negating that after the cast would overflow.
  r.value = neg ? static_cast<std::int64_t>(~v + 1) : static_cast<std::int64_t>(v);
  return r;
}

namespace {

// Folds only `a`, so `b` must be given in lower-case letters.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != b[i]) return false;
  return true;
}

// Digits with at most one point, at least one digit; then the exponent.
bool wellFormed(std::string_view s, bool hexadecimal) {
  auto isDigit = [&](char c) {
    return (c >= '0' && c <= '9') ||
           (hexadecimal && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  };
  std::size_t i = 0;
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    if (isDigit(s[i])) {
      digits = true;
    } else if (s[i] == '.' && !point) {
      // A second point ends the scan and then fails as an exponent letter, so "1.2.3" is refused.
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i == s.size()) return !hexadecimal;  // hexadecimal needs its p exponent
  char e = static_cast<char>(s[i] | 0x20);
  if (e != (hexadecimal ? 'p' : 'e')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Refuses an exponent without digits, such as "1e" or "1e+".
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

FloatResult parseFloat(std::string_view s) {
  FloatResult r;
  auto bad = [&](std::string_view why) {
    r.error = "strconv.ParseFloat: parsing " + quote(s) + ": " + std::string(why);
    return r;
  };
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalFold(body, "inf") || equalFold(body, "infinity")) {
    r.value = neg ? -HUGE_VAL : HUGE_VAL;
    return r;
  }
  // Equal sizes mean that no sign was removed; "+nan" falls through and is refused as invalid
  // syntax.
  if (equalFold(body, "nan") && body.size() == s.size()) {
    r.value = std::nan("");
    return r;
  }
  bool hexadecimal = body.size() > 2 && body[0] == '0' && (body[1] | 0x20) == 'x';
  if (!wellFormed(hexadecimal ? body.substr(2) : body, hexadecimal)) return bad("invalid syntax");
  // The usual decimal text takes the fast exact path; hexadecimal and
  // out-of-range texts go through strtod, which tells overflow apart.
  if (!hexadecimal) {
    double v = 0;
    // from_chars takes a leading minus but not a plus, so the plus is stepped over. s[0] exists
    // because wellFormed has found a digit.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
    if (ec == std::errc() && ptr == s.data() + s.size()) {
      r.value = v;
      return r;
    }
  }
  // strtod needs a terminated string, which a view does not promise.
  std::string text(s);
  errno = 0;
  double v = std::strtod(text.c_str(), nullptr);
  // ERANGE can also mean underflow, where the finite result is kept without an error. "1e400"
  // returns infinity together with the error.
  if (errno == ERANGE && std::isinf(v)) {
    r.value = v;
    return bad("value out of range");
  }
  r.value = v;
  return r;
}

bool secretEquals(std::string_view given, std::string_view want) {
  // Every byte of `want` is compared whatever came before; a shorter or
  // longer `given` differs through the length without an early return.
  unsigned diff = given.size() == want.size() ? 0u : 1u;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Bytes missing from `given` count as 0; the length bit already in `diff` keeps "a" from
    // matching "a" followed by a zero byte.
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(want[i]);
  }
  return diff == 0;
}

}  // namespace platform::text
