#include "config/config.hpp"

#include "platform/files.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/logsafe.hpp"
#include "platform/text.hpp"
#include "tool/logger.hpp"
#include "tool/tool.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace tavro::config {

configure& GConfig = *new configure;

namespace {

std::shared_mutex& gConfigMutex = *new std::shared_mutex;

struct applyStep {
  std::string key;
  std::function<void(const configure&)> step;
};

// Declared at start, before any reload can come; read by reloads only, which
// run one at a time on the signal's thread.
std::mutex& gApplyMutex = *new std::mutex;
std::vector<applyStep>& gApplySteps = *new std::vector<applyStep>;

bool isKey(std::string_view key) {
  bool found = false;
  std::apply([&](const auto&... f) { ((found = found || f.key == key), ...); },
             configure::fields());
  return found;
}

using platform::logsafe::escape;

// Ten keys fit in a few hundred bytes; a bigger file is not our configuration.
constexpr std::size_t kConfigLimit = 1u << 20;

}  // namespace

std::string checkAlertWebhooks(const std::vector<alertWebhook>& hooks) {
  static constexpr std::string_view kinds[] = {"feishu", "dingtalk", "wecom", "slack", "json"};
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    const auto& h = hooks[i];
    std::string at = "alertWebhooks[" + std::to_string(i) + "]: ";
    if (std::find(std::begin(kinds), std::end(kinds), h.Kind) == std::end(kinds))
      // A kind and an address swapped would show the address: the field is
      // named, never its value.
      return at + "kind is not one of feishu, dingtalk, wecom, slack, json";
    // The address holds the robot's token: only whether it is one is said.
    if (!h.Url.starts_with("https://") && !h.Url.starts_with("http://"))
      return at + "url is not an http or https address";
  }
  return "";
}

std::string checkMonitorBounds(const configure& c) {
  auto check = [](std::string_view key, std::int64_t v, std::int64_t least) -> std::string {
    if (v == 0 || v >= least) return "";
    return fmt::format("{} {} is below {} (0 takes the default)", key, v, least);
  };
  if (auto err = check("monitorMaxLines", c.MonitorMaxLines, kLeastMonitorMaxLines); !err.empty())
    return err;
  return check("monitorMaxLineBytes", c.MonitorMaxLineBytes, kLeastMonitorMaxLineBytes);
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

// Decoding errors print a number they could not take as it was written: for
// a secret written as a number that would be the secret.
std::string withoutSecretValue(std::string err) {
  for (std::string_view field : {"configure.tgToken ", "configure.signSecret ",
                                 "alertWebhook.secret ", "alertWebhook.url "}) {
    auto at = err.find(field);
    auto number = err.find("cannot unmarshal number ");
    if (at == std::string::npos || number == std::string::npos || number > at) continue;
    auto from = number + std::string_view("cannot unmarshal number").size();
    auto into = err.find(" into ", from);
    if (into != std::string::npos) err.erase(from, into - from);
  }
  return err;
}

void decoderFailed(ConfigCheck& out, const std::string& err) {
  out.refusals.push_back("json Decoder config.json failed: " + escape(withoutSecretValue(err)));
}

}  // namespace

ConfigCheck checkConfig(const std::string& path) {
  std::string text;
  auto read = platform::files::readRegularFile(path, kConfigLimit, text);
  if (read.error.empty()) return checkConfigText(text);
  ConfigCheck out;
  if (read.tooLarge)
    decoderFailed(out, read.error);
  else
    out.refusals.push_back("Open config.json failed [Err:" + escape(read.error) + "]");
  return out;
}

ConfigCheck checkConfigText(std::string_view text) {
  ConfigCheck out;
  auto decoderFailed = [&](const std::string& err) { config::decoderFailed(out, err); };
  boost::json::value v;
  if (auto err = platform::json::parseFirst(text, v); !err.empty()) {
    decoderFailed(err);
    return out;
  }
  if (!v.is_object()) {
    decoderFailed("json: cannot unmarshal " + std::string(platform::json::detail::kindName(v)) +
                  " into value of type config.configure");
    return out;
  }
  configure& c = out.config;
  bool secretUnread = false;
  for (const auto& err : platform::json::decodeAll(v, c)) {
    decoderFailed(err);
    secretUnread = secretUnread || err.find("configure.signSecret ") != std::string::npos;
  }
  if (c.SignSecret.empty() && !secretUnread)
    out.refusals.push_back("Load config.json failed: signSecret is empty");
  if (auto err = checkAlertWebhooks(c.AlertWebhooks); !err.empty())
    out.refusals.push_back("Load config.json failed: " + escape(err));
  if (auto err = checkMonitorBounds(c); !err.empty())
    out.refusals.push_back("Load config.json failed: " + err);
  for (const auto& key : platform::json::unknownKeys<configure>(v.get_object()))
    out.unknown.push_back(
        fmt::format("config.json: unknown key {} ignored", platform::text::quote(key)));
  if (c.TgApi.empty()) {
    // Written empty, the key is replaced; left out, it takes the default
    // as every absent key does.
    if (platform::json::findKey(v.get_object(), "tgApi"))
      out.defaulted.push_back(fmt::format("config.json: tgApi is empty, {} used",
                                          platform::text::quote(kDefaultTgApi)));
    c.TgApi = kDefaultTgApi;
  }
  if (c.HttpListen.empty()) c.HttpListen = kDefaultHttpListen;
  if (auto err = platform::http::checkListenAddress(c.HttpListen); !err.empty())
    out.refusals.push_back("Load config.json failed: httpListen: " + escape(err));
  if (c.HttpTlsCert.empty() != c.HttpTlsKey.empty())
    out.refusals.push_back(
        "Load config.json failed: httpTlsCert and httpTlsKey go together: both or neither");
  if (c.HttpMaxConnections < 0)
    out.refusals.push_back("Load config.json failed: httpMaxConnections " +
                           std::to_string(c.HttpMaxConnections) + " is negative");
  if (c.HttpMaxConnections == 0) c.HttpMaxConnections = kDefaultHttpMaxConnections;
  return out;
}

namespace {

// Reads and checks config.json: "" with `out` filled and `unknown` naming
// the keys it ignores, or the error line.
std::string readConfigFile(configure& out, std::vector<std::string>& unknown) {
  ConfigCheck check = checkConfig(tool::ExePath() + "config.json");
  if (!check.refusals.empty()) return check.refusals.front();
  out = std::move(check.config);
  unknown = std::move(check.unknown);
  return "";
}

void warnUnknown(const std::vector<std::string>& lines) {
  for (const auto& l : lines)
    tool::logLine(tool::Severity::Warning, l, std::source_location::current());
}

}  // namespace

bool Load() {
  configure c;
  std::vector<std::string> unknown;
  if (auto err = readConfigFile(c, unknown); !err.empty()) {
    tool::EE("{}", err);
    return false;
  }
  tool::II("Load config.json success : {}", printConfig(c));
  warnUnknown(unknown);
  // The writer's level is the one setting config itself keeps in force.
  static std::once_flag levelStep;
  std::call_once(levelStep, [] {
    onApply("logLevel", [](const configure& c) { tool::SetLevel(static_cast<int>(c.LogLevel)); });
  });
  std::unique_lock lock(gConfigMutex);
  GConfig = std::move(c);
  return true;
}

void onApply(std::string_view key, std::function<void(const configure&)> step) {
  if (!isKey(key)) {
    tool::EE("config.onApply() no such key: {}", escape(key));
    std::abort();
  }
  std::lock_guard lock(gApplyMutex);
  gApplySteps.push_back({std::string(key), std::move(step)});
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
  std::vector<std::string> unknown;
  auto refuse = [](const std::string& err) {
    tool::EE("Reload config.json refused, old settings kept: {}", err);
    return std::nullopt;
  };
  if (auto err = readConfigFile(c, unknown); !err.empty()) return refuse(err);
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
  configure applied = c;
  {
    std::unique_lock lock(gConfigMutex);
    changed = changedKeys(GConfig, c);
    GConfig = std::move(c);
  }
  std::string names;
  for (const auto& k : changed) names += (names.empty() ? "" : ", ") + k;
  // The line shows at the old level or the new one, whichever shows more:
  // an operator lowering the level still sees the reload taken. The new
  // level holds first (its step is the first declared), so no other task's
  // line slips through around it.
  int old = tool::logLevel();
  {
    std::lock_guard lock(gApplyMutex);
    for (const auto& a : gApplySteps)
      if (std::find(changed.begin(), changed.end(), a.key) != changed.end()) a.step(applied);
  }
  if (std::max(old, level) >= 2)
    tool::logLineAnyLevel(tool::Severity::Info,
                          fmt::format("Reload config.json success, changed: [{}]", names));
  warnUnknown(unknown);
  return changed;
}

}  // namespace tavro::config
