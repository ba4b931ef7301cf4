#pragma once
// JSON codec over Boost.JSON with the rules both daemons share:
// - decoding reads only the first JSON value of the input and ignores the rest;
// - an object key matches a field's key exactly first, then without regard to
//   ASCII letter case; unknown keys are ignored; null leaves a field as it is;
// - a value of the wrong JSON type is an error, but decoding goes on with the
//   other fields, so the caller gets everything that could be read plus the
//   first error;
// - encoding writes fields in declaration order and escapes like a standard
//   encoder ("<", ">", "&", U+2028, U+2029 as \u escapes).

#include "platform/record.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

/// Parses the first JSON value of `text` into `out`. Returns "" or the error
/// text ("unexpected EOF", "invalid character 'x' looking for beginning of value").
std::string parseFirst(std::string_view text, boost::json::value& out);

/// Parses `text` as one JSON value: white space may follow it, anything else
/// is an error ("invalid character 'x' after top-level value at offset 9"),
/// for replies that must be taken whole or not at all.
std::string parseWhole(std::string_view text, boost::json::value& out);

/// Appends `s` as a JSON string literal (quotes included).
void appendQuoted(std::string& out, std::string_view s);

/// Whether two keys are equal without regard to ASCII letter case.
bool sameKey(std::string_view a, std::string_view b);

/// Finds the member for `key`: exact match first, then ASCII case-insensitive.
const boost::json::value* findKey(const boost::json::object& obj, std::string_view key);

namespace detail {

std::string typeError(const boost::json::value& v, std::string_view where, std::string_view goType);
std::string_view kindName(const boost::json::value& v);

struct Ctx {
  std::string firstError;
  std::vector<std::string>* every = nullptr;  // when set, every error in order
  void fail(std::string e) {
    if (every) every->push_back(e);
    if (firstError.empty()) firstError = std::move(e);
  }
};

inline void decodeValue(const boost::json::value& v, std::int64_t& out, Ctx& c,
                        std::string_view where) {
  if (v.is_null()) return;
  if (v.is_int64()) {
    out = v.get_int64();
    return;
  }
  c.fail(typeError(v, where, "int64"));
}
inline void decodeValue(const boost::json::value& v, std::string& out, Ctx& c,
                        std::string_view where) {
  if (v.is_null()) return;
  if (v.is_string()) {
    out.assign(v.get_string().data(), v.get_string().size());
    return;
  }
  c.fail(typeError(v, where, "string"));
}
inline void decodeValue(const boost::json::value& v, double& out, Ctx& c, std::string_view where) {
  if (v.is_null()) return;
  if (v.is_number()) {
    out = v.to_number<double>();
    return;
  }
  c.fail(typeError(v, where, "float64"));
}
inline void decodeValue(const boost::json::value& v, float& out, Ctx& c, std::string_view where) {
  if (v.is_null()) return;
  if (v.is_number()) {
    double d = v.to_number<double>();
    if (d >= -3.4028234663852886e38 && d <= 3.4028234663852886e38) {
      out = static_cast<float>(d);
      return;
    }
  }
  c.fail(typeError(v, where, "float32"));
}
inline void decodeValue(const boost::json::value& v, bool& out, Ctx& c, std::string_view where) {
  if (v.is_null()) return;
  if (v.is_bool()) {
    out = v.get_bool();
    return;
  }
  c.fail(typeError(v, where, "bool"));
}

template <Record T>
void decodeValue(const boost::json::value& v, T& out, Ctx& c, std::string_view where);

template <class T>
void decodeValue(const boost::json::value& v, std::vector<T>& out, Ctx& c, std::string_view where) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) {
    c.fail(typeError(v, where, "slice"));
    return;
  }
  out.clear();
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    out.emplace_back();
    decodeValue(e, out.back(), c, where);
  }
}

// nullopt is a list that is absent (encoded as null), distinct from an empty one.
template <class T>
void decodeValue(const boost::json::value& v, std::optional<std::vector<T>>& out, Ctx& c,
                 std::string_view where) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_array()) {
    c.fail(typeError(v, where, "slice"));
    return;
  }
  out.emplace();
  decodeValue(v, *out, c, where);
}

template <Record T>
void decodeValue(const boost::json::value& v, T& out, Ctx& c, std::string_view where) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    c.fail(typeError(v, where.empty() ? T::typeName : where, T::typeName));
    return;
  }
  const auto& obj = v.get_object();
  forEachField<T>([&](auto f) {
    if (const auto* m = findKey(obj, f.key)) {
      std::string at = std::string(T::typeName) + "." + std::string(f.key);
      decodeValue(*m, out.*(f.ptr), c, at);
    }
  });
}

inline void encodeValue(std::string& o, std::int64_t v, int, std::string_view, std::string_view) {
  o += std::to_string(v);
}
inline void encodeValue(std::string& o, const std::string& v, int, std::string_view,
                        std::string_view) {
  appendQuoted(o, v);
}
inline void encodeValue(std::string& o, bool v, int, std::string_view, std::string_view) {
  o += v ? "true" : "false";
}
void encodeValue(std::string& o, double v, int, std::string_view, std::string_view);

inline void newline(std::string& o, int depth, std::string_view prefix, std::string_view indent) {
  if (indent.empty() && prefix.empty()) return;
  o += '\n';
  o += prefix;
  for (int i = 0; i < depth; ++i) o += indent;
}
inline std::string_view colon(std::string_view prefix, std::string_view indent) {
  return indent.empty() && prefix.empty() ? ":" : ": ";
}

template <Record T>
void encodeValue(std::string& o, const T& v, int depth, std::string_view prefix,
                 std::string_view indent);

template <class T>
void encodeValue(std::string& o, const std::vector<T>& v, int depth, std::string_view prefix,
                 std::string_view indent) {
  if (v.empty()) {
    o += "[]";
    return;
  }
  o += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) o += ',';
    newline(o, depth + 1, prefix, indent);
    encodeValue(o, v[i], depth + 1, prefix, indent);
  }
  newline(o, depth, prefix, indent);
  o += ']';
}

template <class T>
void encodeValue(std::string& o, const std::optional<std::vector<T>>& v, int depth,
                 std::string_view prefix, std::string_view indent) {
  if (!v) {
    o += "null";
    return;
  }
  encodeValue(o, *v, depth, prefix, indent);
}

template <Record T>
void encodeValue(std::string& o, const T& v, int depth, std::string_view prefix,
                 std::string_view indent) {
  o += '{';
  bool first = true;
  forEachField<T>([&](auto f) {
    if (!first) o += ',';
    first = false;
    newline(o, depth + 1, prefix, indent);
    appendQuoted(o, f.key);
    o += colon(prefix, indent);
    encodeValue(o, v.*(f.ptr), depth + 1, prefix, indent);
  });
  if (!first) newline(o, depth, prefix, indent);
  o += '}';
}

}  // namespace detail

/// Decodes an already parsed value. Returns "" or the first error; `out`
/// keeps whatever could be decoded.
template <class T>
std::string decode(const boost::json::value& v, T& out) {
  detail::Ctx c;
  detail::decodeValue(v, out, c, "");
  return c.firstError;
}

/// Decodes an already parsed value. Returns every error, in the record's
/// order (the first one is decode's); `out` keeps whatever could be decoded.
template <class T>
std::vector<std::string> decodeAll(const boost::json::value& v, T& out) {
  std::vector<std::string> every;
  detail::Ctx c;
  c.every = &every;
  detail::decodeValue(v, out, c, "");
  return every;
}

/// The keys of `obj` that no field of the record T takes (matched as
/// findKey matches them), in the object's order: decoding ignores them.
template <Record T>
std::vector<std::string> unknownKeys(const boost::json::object& obj) {
  std::vector<std::string> out;
  for (const auto& kv : obj) {
    bool known = false;
    forEachField<T>([&](auto f) { known = known || sameKey(kv.key(), f.key); });
    if (!known) out.emplace_back(kv.key());
  }
  return out;
}

/// Parses the first JSON value of `text` and decodes it into `out`.
template <class T>
std::string decodeText(std::string_view text, T& out) {
  boost::json::value v;
  if (auto err = parseFirst(text, v); !err.empty()) return err;
  return decode(v, out);
}

/// Compact form.
template <class T>
std::string encode(const T& v) {
  std::string o;
  detail::encodeValue(o, v, 0, "", "");
  return o;
}

/// Indented form: every element on its own line, starting with `prefix`
/// followed by one `indent` per level; ": " after keys; no final newline.
template <class T>
std::string encodeIndent(const T& v, std::string_view prefix, std::string_view indent) {
  std::string o;
  detail::encodeValue(o, v, 0, prefix, indent);
  return o;
}

}  // namespace platform::json
