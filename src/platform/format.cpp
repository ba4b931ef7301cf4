/*
 * Turns floating-point values into text for logs and JSON. The shortest-form functions share one
 * routine, which takes the fewest digits that read back as the same value and places the point or
 * exponent itself; its callers pick the exponent range that stays plain. Fixed decimals go through
 * snprintf instead.
 */
#include "platform/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace platform::format {

namespace {

// Lays out shortest round-trip digits (from to_chars' scientific form) in
// plain form for decimal exponents in [minExp, maxExp), in exponent form
// otherwise with at least `expDigits` exponent digits.
template <class F>
std::string layout(F v, int minExp, int maxExp, int expDigits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = sci.find('e');
  int exp = 0;
  const char* expAt = sci.data() + e + 1;
  // from_chars does not accept a leading plus sign, though it does parse a minus.
  if (*expAt == '+') ++expAt;
  std::from_chars(expAt, sci.data() + sci.size(), exp);
  std::string_view mant = sci.substr(0, e);
  bool neg = mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  if (exp < minExp || exp >= maxExp) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    std::string a = std::to_string(std::abs(exp));
    if (static_cast<int>(a.size()) < expDigits) out.append(expDigits - a.size(), '0');
    out += a;
    return out;
  }
  // The point falls before all digits: 0.00012 has digits "12" and exponent -4, so three zeros go
  // between.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  auto intLen = static_cast<std::size_t>(exp + 1);
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
    return out;
  }
  out.append(digits, 0, intLen);
  out += '.';
  out.append(digits, intLen);
  return out;
}

}  // namespace

std::string formatFloat(double v) {
  return layout(v, -4, 6, 2);
}

std::string formatFloat32(float v) {
  // The float must not be widened first: as a double, 0.1f would print as 0.10000000149011612.
  return layout(v, -4, 6, 2);
}

std::string formatJsonFloat(double v) {
  double a = std::fabs(v);
  // The range [1, 0) is empty, which forces exponent form; -400 to 400 below covers every double,
  // which forces plain form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) return layout(v, 1, 0, 1);
  return layout(v, -400, 400, 1);
}

std::string formatFixed(double v, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf)
    return std::string(buf, static_cast<std::size_t>(n));
  // snprintf returned the full length without its terminating NUL, hence the extra byte that
  // resize drops again.
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", precision, v);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace platform::format
