/*
 * Decides what kind of value a YAML scalar is and turns it into a C++ value or an error text. The
 * text predicates feed resolvedTag, whose tag the decoders compare with the kind they want: a
 * match fills the output, null leaves it alone, anything else goes to cannot for the message. No
 * state is kept between calls.
 */
#include "yaml_schema.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace seatcap::yaml {

namespace {

// Empty input fails, so a bare "0x" or a lone sign is no integer.
bool allOf(std::string_view s, std::string_view digits) {
  return !s.empty() && s.find_first_not_of(digits) == std::string_view::npos;
}
constexpr std::string_view kDec = "0123456789";

}  // namespace

// A sign goes with decimal only: "-0x1F" reaches the last check and fails at the x.
bool isInteger(std::string_view s) {
  if (s.starts_with("0o")) return allOf(s.substr(2), "01234567");
  if (s.starts_with("0x")) return allOf(s.substr(2), "0123456789abcdefABCDEF");
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return allOf(s, kDec);
}

bool isSpecialFloat(std::string_view s) {
  // Compared before the sign is dropped, so "-.nan" does not match.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isFloat(std::string_view s) {
  if (isSpecialFloat(s)) return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // Consumes the leading digits and returns how many there were; zero lets the caller reject "."
  // or "1e".
  auto digits = [&] {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    s.remove_prefix(n);
    return n;
  };
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      digits();
    }
  }
  if (!s.empty() && (s[0] == 'e' || s[0] == 'E')) {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (digits() == 0) return false;
  }
  // Leftover text fails: "1.2.3" still holds ".3" here.
  return s.empty();
}

bool isBool(std::string_view s) {
  for (std::string_view w : {"true", "True", "TRUE", "false", "False", "FALSE"})
    if (s == w) return true;
  return false;
}

// The short tag a node resolves to: plain scalars by the core schema, quoted
// ones as texts, explicit tags as written.
std::string resolvedTag(const YAML::Node& n) {
  if (n.IsNull()) return "!!null";
  if (n.IsSequence()) return "!!seq";
  if (n.IsMap()) return "!!map";
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
  if (tag == "?") {
    // Integers go first, since isFloat accepts "12" as well.
    if (isInteger(s)) return "!!int";
    if (isFloat(s)) return "!!float";
    if (isBool(s)) return "!!bool";
    return "!!str";
  }
  if (tag == "!") return "!!str";
  if (tag.starts_with("tag:yaml.org,2002:")) return "!!" + tag.substr(18);
  return tag;
}

bool parseInteger(const std::string& s, std::int64_t& out) {
  // strtoull and strtoll set errno on overflow but never clear it, so an old ERANGE would look
  // like a failure.
  errno = 0;
  if (s.starts_with("0o") || s.starts_with("0x")) {
    unsigned long long u = std::strtoull(s.c_str() + 2, nullptr, s[1] == 'o' ? 8 : 16);
    // 0xFFFFFFFFFFFFFFFF fits the unsigned type but not int64, hence the second test.
    if (errno == ERANGE || u > static_cast<unsigned long long>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  out = v;
  return true;
}

std::string cannot(const YAML::Node& n, std::string_view into) {
  std::string text =
      fmt::format("yaml: line {}: cannot unmarshal {}", n.Mark().line + 1, resolvedTag(n));
  if (n.IsScalar()) text += fmt::format(" `{}`", n.Scalar());
  return text + fmt::format(" into {}", into);
}

std::string decodeText(const YAML::Node& n, std::string& out) {
  std::string tag = resolvedTag(n);
  if (tag == "!!null") return "";
  if (tag != "!!str") return cannot(n, "string");
  out = n.Scalar();
  return "";
}

std::string decodeBool(const YAML::Node& n, bool& out) {
  std::string tag = resolvedTag(n);
  if (tag == "!!null") return "";
  // An explicit !!bool tag can sit on any text, so the spelling is checked too.
  if (tag != "!!bool" || !isBool(n.Scalar())) return cannot(n, "bool");
  out = n.Scalar()[0] == 't' || n.Scalar()[0] == 'T';
  return "";
}

}  // namespace seatcap::yaml
