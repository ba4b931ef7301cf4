#pragma once
// How the configuration's plain YAML scalars resolve (YAML 1.2 core schema)
// and the error texts a value of the wrong kind gets.

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace seatcap::yaml {

/// Integer forms of the core schema: decimal with an optional sign, 0o octal,
/// 0x hexadecimal.
bool isInteger(std::string_view s);
/// .inf, -.inf, .nan and their spellings.
bool isSpecialFloat(std::string_view s);
/// Floating forms of the core schema, the special ones included.
bool isFloat(std::string_view s);
/// true / false in the three spellings the core schema knows.
bool isBool(std::string_view s);

/// The short tag a node resolves to ("!!int", "!!str", "!!seq", ...): plain
/// scalars by the core schema, quoted ones as texts, explicit tags as written.
std::string resolvedTag(const YAML::Node& n);

/// Integer text of the core schema (isInteger) to int64; false when out of
/// range.
bool parseInteger(const std::string& s, std::int64_t& out);

/// "yaml: line N: cannot unmarshal <tag> [`<scalar>`] into <into>".
std::string cannot(const YAML::Node& n, std::string_view into);

/// A text value; null leaves `out` as it is. Returns "" or the error.
std::string decodeText(const YAML::Node& n, std::string& out);
/// A boolean value; null leaves `out` as it is. Returns "" or the error.
std::string decodeBool(const YAML::Node& n, bool& out);

}  // namespace seatcap::yaml
