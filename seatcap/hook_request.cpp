#include "hook_request.hpp"

#include "platform/url.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

namespace seatcap {
namespace {

namespace json = boost::json;
using boost::system::error_code;

constexpr std::array<std::string_view, 10> kKeys = {
    "action", "vhost",     "app",        "stream",     "client_id",
    "ip",     "server_id", "service_id", "stream_url", "param"};

std::string HookRequest::*const kFields[] = {
    &HookRequest::Action,    &HookRequest::Vhost, &HookRequest::App,      &HookRequest::Stream,
    &HookRequest::ClientID,  &HookRequest::IP,    &HookRequest::ServerID, &HookRequest::ServiceID,
    &HookRequest::StreamUrl, &HookRequest::Param};

// Case folding as a standard JSON decoder does it: ASCII letters, plus U+017F
// (long s), the one non-ASCII rune that folds onto a letter of our keys.
bool foldEquals(std::string_view key, std::string_view name) {
  // The long s takes two bytes for one letter; no name has more than one s.
  if (key.size() < name.size() || key.size() > name.size() + 1) return false;
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    char n = name[j];  // names are lower-case ASCII
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(n)) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      if (n != 's') return false;
      i += 2;
    } else {
      return false;
    }
    ++j;
  }
  return i == key.size() && j == name.size();
}

int fieldFor(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (key == kKeys[i]) return static_cast<int>(i);
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (foldEquals(key, kKeys[i])) return static_cast<int>(i);
  return -1;
}

enum class Fault { none, notObject, wrongKind };

struct Handler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  HookRequest* out = nullptr;
  std::size_t depth = 0;
  int field = -1;  // member of the top-level object whose value comes next
  std::string key;
  std::string text;
  Fault fault = Fault::none;

  // Stops the parse: the body is invalid whatever follows.
  bool stop(Fault f, error_code& ec) {
    fault = f;
    ec = json::error::syntax;  // any code: the caller reports `fault`
    return false;
  }
  // A value other than a text or null: wrong at the top, or for one of ours.
  bool scalar(error_code& ec) {
    if (depth == 0) return stop(Fault::notObject, ec);
    if (depth == 1 && field >= 0) return stop(Fault::wrongKind, ec);
    return true;
  }
  bool open(bool object, error_code& ec) {
    if (depth == 0 && !object) return stop(Fault::notObject, ec);
    if (depth == 1 && field >= 0) return stop(Fault::wrongKind, ec);
    ++depth;
    field = -1;
    return true;
  }
  bool close() {
    --depth;
    field = -1;
    return true;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code& ec) { return open(false, ec); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    if (depth != 1) return true;
    key.append(s.data(), s.size());
    field = fieldFor(key);
    key.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    if (depth == 1 && field >= 0) text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code& ec) {
    if (depth == 0) return stop(Fault::notObject, ec);
    if (depth == 1 && field >= 0) {
      text.append(s.data(), s.size());
      (out->*kFields[static_cast<std::size_t>(field)]).swap(text);
      text.clear();
      field = -1;
    }
    return true;
  }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, json::string_view, error_code& ec) { return scalar(ec); }
  bool on_double(double, json::string_view, error_code& ec) { return scalar(ec); }
  bool on_bool(bool, error_code& ec) { return scalar(ec); }
  bool on_null(error_code&) {
    field = -1;  // null leaves the member as it was; at the top it is an empty object
    return true;
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }
};

json::parse_options options() {
  json::parse_options o;
  o.max_depth = 10000;
  return o;
}

}  // namespace

std::string decodeHookRequest(std::string_view body, HookRequest& out) {
  json::basic_parser<Handler> p(options());
  p.handler().out = &out;
  error_code ec;
  p.write_some(false, body.data(), body.size(), ec);
  switch (p.handler().fault) {
    case Fault::notObject:
      return "body is not a JSON object";
    case Fault::wrongKind:
      return "a member is not a text";
    case Fault::none:
      break;
  }
  if (ec) return "invalid JSON: " + ec.message();
  if (!p.done()) return "unexpected end of JSON";
  return "";
}

bool paramValue(std::string_view param, std::string_view key, std::string& out) {
  if (key.empty()) return false;
  if (param.starts_with('?')) param.remove_prefix(1);
  std::string name;
  while (!param.empty()) {
    std::size_t amp = param.find('&');
    std::string_view pair = param.substr(0, amp);
    param.remove_prefix(amp == std::string_view::npos ? param.size() : amp + 1);
    std::size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    // A name with no escape in it is compared as it stands: most are.
    if (rawName.find_first_of("%+") == std::string_view::npos) {
      if (rawName != key) continue;
    } else if (!platform::url::percentDecode(rawName, name, true) || name != key) {
      continue;
    }
    if (eq == std::string_view::npos) return false;
    std::string_view raw = pair.substr(eq + 1);
    if (raw.find_first_of("%+") == std::string_view::npos)
      out.assign(raw);
    else if (!platform::url::percentDecode(raw, out, true))
      return false;
    return !out.empty();
  }
  return false;
}

}  // namespace seatcap
