#include "config/config.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/logsafe.hpp"
#include "tool/logger.hpp"
#include "tool/tool.hpp"

namespace tavro::config {

configure& GConfig = *new configure;

namespace {

using platform::logsafe::escape;
using platform::logsafe::safe;

// Ten keys fit in a few hundred bytes; a bigger file is not our configuration.
constexpr std::size_t kConfigLimit = 1u << 20;

}  // namespace

std::string parseConfig(std::string_view text, configure& out) {
  boost::json::value v;
  if (auto err = platform::json::parseFirst(text, v); !err.empty()) return err;
  if (!v.is_object())
    return "json: cannot unmarshal " + std::string(platform::json::detail::kindName(v)) +
           " into value of type config.configure";
  return platform::json::decode(v, out);
}

std::string printConfig(const configure& c) {
  // The token and the signing secret never reach a log line.
  std::string out = "{";
  bool first = true;
  auto add = [&](const std::string& s) {
    if (!first) out += ' ';
    first = false;
    out += s;
  };
  add(escape(c.Host));
  add(escape(c.PortalApi));
  add(std::to_string(c.AudioTranscode));
  add(escape(c.SegmentPath));
  add(escape(c.TgChatID));
  add(std::to_string(c.TgFreq));
  add(escape(c.TgWhitelist));
  add(std::to_string(c.TgEnable));
  add(std::to_string(c.LogLevel));
  add(escape(c.TgApi));
  out += '}';
  return out;
}

bool Load() {
  std::string path = tool::ExePath() + "config.json";
  std::string text;
  auto read = platform::files::readRegularFile(path, kConfigLimit, text);
  if (!read.error.empty() && !read.tooLarge) {
    tool::EE("Open config.json failed [Err:{}]", safe(read.error));
    return false;
  }
  configure c;
  std::string err = read.error.empty() ? parseConfig(text, c) : read.error;
  if (!err.empty()) {
    tool::EE("json Decoder config.json failed: {}", safe(err));
    return false;
  }
  if (c.SignSecret.empty()) {
    tool::EE("Load config.json failed: signSecret is empty");
    return false;
  }
  if (c.TgApi.empty()) c.TgApi = kDefaultTgApi;
  tool::II("Load config.json success : {}", printConfig(c));
  GConfig = c;
  return true;
}

}  // namespace tavro::config
