#pragma once
// Value printing for log lines: the natural text form of a record ("{a b 3}")
// and the named form ("{Name:a ID:3}"), and the shortest float text.

#include "platform/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::format {

/// "%v" of a double: the shortest text that reads back as the same value,
/// in exponent form with at least two exponent digits for decimal exponents
/// below -4 or from 6 on ("0.0001", "1e-05", "123456", "1.234567e+06").
std::string formatFloat(double v);

/// The same for a 32-bit value: its shortest 32-bit text (0.1f gives "0.1").
std::string formatFloat32(float v);

/// "%.<precision>f": fixed decimals, "+Inf", "-Inf" and "NaN" spelled out.
std::string formatFixed(double v, int precision);

/// JSON's number text of a double: plain from 1e-6 up to below 1e21,
/// exponent form outside ("1e-7", "1e+21").
std::string formatJsonFloat(double v);

namespace detail {
inline void put(std::string& o, std::int64_t v, bool) {
  o += std::to_string(v);
}
inline void put(std::string& o, const std::string& v, bool) {
  o += v;
}
inline void put(std::string& o, bool v, bool) {
  o += v ? "true" : "false";
}
inline void put(std::string& o, double v, bool) {
  o += formatFloat(v);
}

template <Record T>
void put(std::string& o, const T& v, bool named);

template <class T>
void put(std::string& o, const std::vector<T>& v, bool named) {
  o += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) o += ' ';
    put(o, v[i], named);
  }
  o += ']';
}

template <class T>
void put(std::string& o, const std::optional<std::vector<T>>& v, bool named) {
  if (v)
    put(o, *v, named);
  else
    o += "[]";
}

template <Record T>
void put(std::string& o, const T& v, bool named) {
  o += '{';
  bool first = true;
  forEachField<T>([&](auto f) {
    if (!first) o += ' ';
    first = false;
    if (named) {
      o += f.name;
      o += ':';
    }
    put(o, v.*(f.ptr), named);
  });
  o += '}';
}
}  // namespace detail

/// "%v" of a record: field values in declaration order, space-separated, in braces.
template <Record T>
std::string printV(const T& v) {
  std::string o;
  detail::put(o, v, false);
  return o;
}

/// "%+v" of a record: Name:value pairs in declaration order, texts unquoted.
template <Record T>
std::string printPlusV(const T& v) {
  std::string o;
  detail::put(o, v, true);
  return o;
}

}  // namespace platform::format
