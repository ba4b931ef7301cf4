#pragma once
// The settings of the configuration file: the cap of clients per stream,
// where to listen, the SRS servers whose client lists keep viewers present,
// the shared Redis store, and HLS stream names. With none of them the
// service keeps one in-memory table and listens on ":8085".
//
// Every key is one row of one table (settings.cpp): how its value is
// decoded, how the loaded line shows it, and what a reload must do when it
// changes. A new setting is a field here and a row there.

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace seatcap {

struct Settings {
  std::int64_t MaxClientsPerStream = 1;  ///< "max_clients_per_stream"
  std::string Listen = ":8085";          ///< "listen"
  std::vector<std::string> SrsApi;       ///< "srs_api": one base address or a list
  std::string Redis;                     ///< "redis": empty keeps the in-memory table
  std::string RedisSentinelPassword;     ///< "redis_sentinel_password": the sentinels' own
  std::string RedisPrefix = "seatcap:";  ///< "redis_prefix"
  bool RedisFailOpen = true;             ///< "redis_fail_open"
  bool MergeHlsStreams = false;          ///< "merge_hls_streams"
  /// "kick_over_cap": after each listing, end the newest players of a stream
  /// over its cap through SRS's API. Unset: on when "srs_api" is set.
  std::optional<bool> KickOverCap;
  std::string HookToken;  ///< "hook_token": callbacks carry ?token=<it>
  /// "srs_api_hold": seconds an SRS server's API may be away while the
  /// places it confirmed and those its hooks admitted since are held
  /// without the 20-s rule.
  std::int64_t SrsApiHold = 300;
  /// "tls_cert", "tls_key": PEM files; with both the port serves TLS only.
  std::string TlsCert;
  std::string TlsKey;
  /// "max_connections": connections served at once; one more is closed at
  /// its accept. SRS opens one per callback, so this is far above need.
  std::int64_t MaxConnections = 16384;
  /// "metrics_streams": streams whose clients and cap /metrics shows, the
  /// busiest first; 0 shows none.
  std::int64_t MetricsStreams = 1000;
  /// "kick_limit": players over the cap ended per listing and SRS server
  /// at most; the rest wait for the next listing.
  std::int64_t KickLimit = 500;
  /// "token_param": the name in a start's "param" that names the viewer;
  /// empty leaves viewers uncounted.
  std::string TokenParam;
  /// "max_clients_per_token": sessions one viewer may hold at once, over
  /// every stream (and every edge, with Redis).
  std::int64_t MaxClientsPerToken = 1;
  /// "token_policy": "refuse_newest" or "end_oldest", for a start over the
  /// viewer's cap.
  std::string TokenPolicy = "refuse_newest";
  /// "token_required": a start without the viewer's token is refused.
  bool TokenRequired = false;
  /// "api_token": the secret a caller of the viewer API carries as
  /// "Authorization: Bearer <it>"; empty serves no such API.
  std::string ApiToken;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kCapKey = "max_clients_per_stream";

/// Whether a stream over its cap is brought back to it after each listing.
inline bool kickOverCap(const Settings& s) {
  return !s.SrsApi.empty() && s.KickOverCap.value_or(true);
}

/// Whether a client is counted under the stream SRS says it is on (its
/// vhost and stream_url) rather than as the hook spells it.
inline bool srsStreamIdentity(const Settings& s) {
  return !s.SrsApi.empty() || s.MergeHlsStreams;
}

/// What a reload does, beyond swapping the settings, when a key changed.
enum ApplyStep : unsigned {
  kSwapOnly = 0,          ///< read from the settings in force at each use
  kCap = 1u << 0,         ///< the cap the callbacks judge by
  kStore = 1u << 1,       ///< a new admission store
  kPresence = 1u << 2,    ///< a new SRS listing
  kListenKept = 1u << 3,  ///< the socket is bound once: waits for a restart
};

/// One key of the file.
struct SettingKey {
  std::string_view key;
  /// Decodes the value into `out`; null leaves the default. "" or the error,
  /// in the YAML reader's words.
  std::string (*decode)(const YAML::Node& value, Settings& out);
  /// Whether the key's value is the same in both.
  bool (*same)(const Settings& a, const Settings& b);
  /// Appends " key=value" to the loaded line when the value matters (secrets
  /// masked), or nothing.
  void (*describe)(const Settings& s, std::string& line);
  /// The reload's steps when the value changed (ApplyStep bits).
  unsigned apply;
};

/// Every key, in the order the loaded and reloaded lines name them.
std::span<const SettingKey> settingKeys();

/// The key's row, or nullptr for a key the service does not know.
const SettingKey* findSettingKey(std::string_view key);

/// Whether `key` is a setting beside the cap.
bool isSettingKey(std::string_view key);

/// What a reload from `old` to `next` changes: the keys it names and the
/// steps it runs.
struct ReloadPlan {
  std::vector<std::string_view> changed;  ///< keys whose steps are more than kListenKept
  unsigned steps = kSwapOnly;
};
ReloadPlan planReload(const Settings& old, const Settings& next);

/// One line naming the settings beside the cap that differ from their
/// defaults, passwords masked; empty when none does.
std::string describeSettings(const Settings& s);

/// The settings in force, set by the configuration before serving and by a
/// reload. A reader holds the snapshot it took for as long as it uses it;
/// one a reload replaced is freed when its last reader lets it go.
std::shared_ptr<const Settings> settings();
void setSettings(Settings s);

/// The stream name with a trailing ".m3u8" dropped when HLS and RTMP viewers
/// of one stream count together.
std::string_view mergedStreamName(std::string_view stream, bool mergeHls);

}  // namespace seatcap
