#pragma once
// The agent's configuration, read once from config.json beside the executable.

#include "platform/record.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tavro::config {

inline constexpr std::string_view GVersion = "0.0.5";
inline constexpr std::string_view kDefaultTgApi = "https://api.telegram.org";
inline constexpr std::string_view kDefaultHttpListen = ":9091";
inline constexpr std::int64_t kDefaultHttpMaxConnections = 4096;

/// One chat robot or HTTP endpoint that receives every alert beside
/// Telegram.
struct alertWebhook {
  std::string Url;
  /// "feishu", "dingtalk", "wecom", "slack" or "json": the body's form.
  std::string Kind;
  /// The robot's signing secret (Feishu, DingTalk); empty sends unsigned.
  std::string Secret;
  /// Most messages a minute and a second to this entry: 0 takes the kind's
  /// published limit, a negative value none.
  std::int64_t PerMinute = 0;
  std::int64_t PerSecond = 0;

  bool operator==(const alertWebhook&) const = default;

  static constexpr std::string_view typeName = "alertWebhook";
  static constexpr auto fields() {
    using platform::field;
    return std::make_tuple(field("url", "Url", &alertWebhook::Url),
                           field("kind", "Kind", &alertWebhook::Kind),
                           field("secret", "Secret", &alertWebhook::Secret),
                           field("perMinute", "PerMinute", &alertWebhook::PerMinute),
                           field("perSecond", "PerSecond", &alertWebhook::PerSecond));
  }
};

struct configure {
  std::string Host;
  std::string PortalApi;
  std::int64_t AudioTranscode = 0;
  std::string SegmentPath;
  std::string TgToken;
  std::string TgChatID;
  std::int64_t TgFreq = 0;
  std::string TgWhitelist;
  std::int64_t TgEnable = 0;
  std::int64_t LogLevel = 0;
  /// Secret shared with the stations for signing push addresses.
  std::string SignSecret;
  /// Base address of the Telegram Bot API.
  std::string TgApi;
  /// Longest wait before restarting a push that keeps faulting soon after
  /// its restarts; 0 restarts at the next pass.
  std::int64_t RestartBackoffMaxSec = 0;
  /// Where alerts go besides Telegram.
  std::vector<alertWebhook> AlertWebhooks;
  /// The most lines, and bytes of their text, a monitor keeps; 0 takes the
  /// defaults below. Beyond them the oldest lines are dropped.
  std::int64_t MonitorMaxLines = 0;
  std::int64_t MonitorMaxLineBytes = 0;
  /// Most messages a minute to the Telegram chat: 0 takes Telegram's 20,
  /// a negative value none.
  std::int64_t TgPerMinute = 0;
  /// The address the HTTP interface serves on, "host:port"; empty in the
  /// file means kDefaultHttpListen. Fixed while the agent runs.
  std::string HttpListen;
  /// When set, every request must carry it as a bearer token or ?token=.
  std::string ApiToken;
  /// PEM certificate chain and key: the interface serves TLS with them.
  std::string HttpTlsCert;
  std::string HttpTlsKey;
  /// Connections served at once; 0 in the file means the default.
  std::int64_t HttpMaxConnections = 0;

  static constexpr std::string_view typeName = "configure";
  static constexpr auto fields() {
    using platform::field;
    return std::make_tuple(
        field("host", "Host", &configure::Host),
        field("portalApi", "PortalApi", &configure::PortalApi),
        field("audioTranscode", "AudioTranscode", &configure::AudioTranscode),
        field("segmentPath", "SegmentPath", &configure::SegmentPath),
        field("tgToken", "TgToken", &configure::TgToken),
        field("tgChatID", "TgChatID", &configure::TgChatID),
        field("tgFreq", "TgFreq", &configure::TgFreq),
        field("tgWhitelist", "TgWhitelist", &configure::TgWhitelist),
        field("tgEnable", "TgEnable", &configure::TgEnable),
        field("logLevel", "LogLevel", &configure::LogLevel),
        field("signSecret", "SignSecret", &configure::SignSecret),
        field("tgApi", "TgApi", &configure::TgApi),
        field("restartBackoffMaxSec", "RestartBackoffMaxSec", &configure::RestartBackoffMaxSec),
        field("alertWebhooks", "AlertWebhooks", &configure::AlertWebhooks),
        field("monitorMaxLines", "MonitorMaxLines", &configure::MonitorMaxLines),
        field("monitorMaxLineBytes", "MonitorMaxLineBytes", &configure::MonitorMaxLineBytes),
        field("tgPerMinute", "TgPerMinute", &configure::TgPerMinute),
        field("httpListen", "HttpListen", &configure::HttpListen),
        field("apiToken", "ApiToken", &configure::ApiToken),
        field("httpTlsCert", "HttpTlsCert", &configure::HttpTlsCert),
        field("httpTlsKey", "HttpTlsKey", &configure::HttpTlsKey),
        field("httpMaxConnections", "HttpMaxConnections", &configure::HttpMaxConnections));
  }
};

/// What a monitor keeps of its push log at most when the settings are 0, and
/// the least they may ask for: a minute of a push at its busiest is a few
/// thousand lines, the rules count at most 30 of them, and one line is kept
/// up to 1 MiB.
inline constexpr std::int64_t kDefaultMonitorMaxLines = 20000;
inline constexpr std::int64_t kDefaultMonitorMaxLineBytes = 4 << 20;
inline constexpr std::int64_t kLeastMonitorMaxLines = 100;
inline constexpr std::int64_t kLeastMonitorMaxLineBytes = 1 << 20;

/// "" when the monitor bounds are 0 or at least the least above, else why not.
std::string checkMonitorBounds(const configure& c);

/// The one instance; filled by Load() before any task starts. Once tasks
/// run it changes only under Reload(): they read it through Current().
/// Tests may still set it directly before any task starts.
extern configure& GConfig;

/// A copy of GConfig, taken under its lock.
configure Current();

/// The apiToken in force (empty: none), without copying the rest.
std::string ApiToken();

/// Reads ExePath() + "config.json" into GConfig. Writes the success line or
/// the error line and returns whether GConfig now holds the file's content.
bool Load();

/// Reads ExePath() + "config.json" again and, when it is sound, makes it
/// GConfig. Writes one line: the keys whose values changed (never a value,
/// since some are secrets), or why the file was refused and the old
/// settings kept. Runs the apply step of every changed key (the log level's
/// among them). A file that moves httpListen is refused: the socket is bound
/// once. `apply`, when given, puts the settings that live outside GConfig
/// (the server's certificate) in force and returns "" or why it cannot,
/// which refuses the file too. Returns the changed keys' names, or nullopt on
/// refusal.
std::optional<std::vector<std::string>> Reload(
    const std::function<std::string(const configure&)>& apply = {});

/// Makes a new value of `key` take effect where a subsystem keeps state
/// derived from it (the alert whitelist from tgWhitelist, say). The owner of
/// that state declares the step at its start; Reload runs the step of every
/// changed key with the new settings once they are swapped in, in the order
/// the steps were declared, so no reader can see the new settings beside the
/// old derived state for longer than the step takes. `key` is the file's name
/// of a key of configure: any other is a mistake of the caller and ends the
/// program at once, before it can be a reload that silently does nothing.
void onApply(std::string_view key, std::function<void(const configure&)> step);

/// The names of the keys whose values differ between `a` and `b`, in the
/// file's order.
std::vector<std::string> changedKeys(const configure& a, const configure& b);

/// A config.json as the agent reads it, with every line it would write
/// about it. Start, reload and the operator's check all read through it.
struct ConfigCheck {
  configure config;
  /// The lines that make the agent refuse the file, in the agent's words;
  /// start and reload write the first one.
  std::vector<std::string> refusals;
  /// Values the agent would replace by their defaults.
  std::vector<std::string> defaulted;
  /// One warning per key the agent ignores: config.json: unknown key "k" ignored.
  std::vector<std::string> unknown;
};

/// Reads and checks the config.json at `path`. No line names a secret.
ConfigCheck checkConfig(const std::string& path);
/// Checks the text of a config.json.
ConfigCheck checkConfigText(std::string_view text);

/// "" when every webhook has a known kind and an http(s) address, else why
/// not, naming the entry but never its address or secret.
std::string checkAlertWebhooks(const std::vector<alertWebhook>& hooks);

/// The record as the success line prints it: values in order, secrets left out.
std::string printConfig(const configure& c);

}  // namespace tavro::config
