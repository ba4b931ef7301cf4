#include "config/config.hpp"

#include "platform/files.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/logsafe.hpp"
#include "tool/logger.hpp"
#include "tool/tool.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace tavro::config {

configure& GConfig = *new configure;

namespace {

std::shared_mutex& gConfigMutex = *new std::shared_mutex;

using platform::logsafe::escape;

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

std::string checkAlertWebhooks(const std::vector<alertWebhook>& hooks) {
  static constexpr std::string_view kinds[] = {"feishu", "dingtalk", "wecom", "slack", "json"};
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    const auto& h = hooks[i];
    std::string at = "alertWebhooks[" + std::to_string(i) + "]: ";
    if (std::find(std::begin(kinds), std::end(kinds), h.Kind) == std::end(kinds))
      return at + "kind \"" + h.Kind + "\" is not one of feishu, dingtalk, wecom, slack, json";
    // The address holds the robot's token: only whether it is one is said.
    if (!h.Url.starts_with("https://") && !h.Url.starts_with("http://"))
      return at + "url is not an http or https address";
  }
  return "";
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

configure Current() {
  std::shared_lock lock(gConfigMutex);
  return GConfig;
}

std::string ApiToken() {
  std::shared_lock lock(gConfigMutex);
  return GConfig.ApiToken;
}

namespace {

// Reads and checks config.json: "" with `out` filled, or the error line.
std::string readConfigFile(configure& out) {
  std::string path = tool::ExePath() + "config.json";
  std::string text;
  auto read = platform::files::readRegularFile(path, kConfigLimit, text);
  if (!read.error.empty() && !read.tooLarge)
    return "Open config.json failed [Err:" + escape(read.error) + "]";
  configure c;
  std::string err = read.error.empty() ? parseConfig(text, c) : read.error;
  if (!err.empty()) return "json Decoder config.json failed: " + escape(err);
  if (c.SignSecret.empty()) return "Load config.json failed: signSecret is empty";
  if (auto err = checkAlertWebhooks(c.AlertWebhooks); !err.empty())
    return "Load config.json failed: " + escape(err);
  if (c.TgApi.empty()) c.TgApi = kDefaultTgApi;
  if (c.HttpListen.empty()) c.HttpListen = kDefaultHttpListen;
  if (auto err = platform::http::checkListenAddress(c.HttpListen); !err.empty())
    return "Load config.json failed: httpListen: " + escape(err);
  if (c.HttpTlsCert.empty() != c.HttpTlsKey.empty())
    return "Load config.json failed: httpTlsCert and httpTlsKey go together: both or neither";
  if (c.HttpMaxConnections < 0)
    return "Load config.json failed: httpMaxConnections " + std::to_string(c.HttpMaxConnections) +
           " is negative";
  if (c.HttpMaxConnections == 0) c.HttpMaxConnections = kDefaultHttpMaxConnections;
  out = std::move(c);
  return "";
}

}  // namespace

bool Load() {
  configure c;
  if (auto err = readConfigFile(c); !err.empty()) {
    tool::EE("{}", err);
    return false;
  }
  tool::II("Load config.json success : {}", printConfig(c));
  std::unique_lock lock(gConfigMutex);
  GConfig = std::move(c);
  return true;
}

std::vector<std::string> changedKeys(const configure& a, const configure& b) {
  std::vector<std::string> out;
  std::apply(
      [&](const auto&... f) {
        ((a.*(f.ptr) == b.*(f.ptr) ? void() : void(out.emplace_back(f.key))), ...);
      },
      configure::fields());
  return out;
}

std::optional<std::vector<std::string>> Reload(
    const std::function<std::string(const configure&)>& apply) {
  configure c;
  auto refuse = [](const std::string& err) {
    tool::EE("Reload config.json refused, old settings kept: {}", err);
    return std::nullopt;
  };
  if (auto err = readConfigFile(c); !err.empty()) return refuse(err);
  // Moving the socket would drop the requests under way and could fail
  // half way; the whole file waits for the restart that can do it.
  std::string inForce = Current().HttpListen;
  if (inForce.empty()) inForce = kDefaultHttpListen;
  if (c.HttpListen != inForce)
    return refuse("httpListen " + escape(c.HttpListen) + " differs from " + escape(inForce) +
                  ", which stays until a restart");
  if (apply)
    if (auto err = apply(c); !err.empty()) return refuse(escape(err));
  std::vector<std::string> changed;
  int level = static_cast<int>(c.LogLevel);
  {
    std::unique_lock lock(gConfigMutex);
    changed = changedKeys(GConfig, c);
    GConfig = std::move(c);
  }
  std::string names;
  for (const auto& k : changed) names += (names.empty() ? "" : ", ") + k;
  // The line shows at the old level or the new one, whichever shows more:
  // an operator lowering the level still sees the reload taken. The new
  // level holds first, so no other task's line slips through around it.
  int old = tool::logLevel();
  tool::SetLevel(level);
  if (std::max(old, level) >= 2)
    tool::logLineAnyLevel(tool::Severity::Info,
                          fmt::format("Reload config.json success, changed: [{}]", names));
  return changed;
}

}  // namespace tavro::config
