#pragma once
// The optional settings beside max_clients_per_stream: where to listen, the
// SRS servers whose client lists keep viewers present, the shared Redis
// store, and HLS stream names. With none of them the service keeps one
// in-memory table and listens on ":8085".

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace seatcap {

struct Settings {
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
  /// "metrics_streams": streams whose clients and cap /metrics shows, the
  /// busiest first; 0 shows none.
  std::int64_t MetricsStreams = 1000;
  /// "kick_limit": players ended per listing and SRS server at most; the
  /// rest wait for the next listing.
  std::int64_t KickLimit = 50;

  bool operator==(const Settings&) const = default;
};

/// Whether a stream over its cap is brought back to it after each listing.
inline bool kickOverCap(const Settings& s) {
  return !s.SrsApi.empty() && s.KickOverCap.value_or(true);
}

/// Whether `key` is one of the settings above.
bool isSettingKey(std::string_view key);

/// Decodes the value of the setting `key` into `out`; null leaves the
/// default. A value of the wrong kind, an SRS address that is not an
/// absolute http URL or a Redis address that does not parse (see
/// parseRedisTarget) is an error,
/// in the YAML reader's words. Returns "" or the error.
std::string decodeSetting(std::string_view key, const YAML::Node& value, Settings& out);

/// One line naming the settings that differ from their defaults, passwords
/// masked; empty when none does.
std::string describeSettings(const Settings& s);

/// The settings in force; set by the configuration before serving and by a
/// reload, read without a lock. A reference stays valid for the life of
/// the process.
const Settings& settings();
void setSettings(Settings s);

/// The stream name with a trailing ".m3u8" dropped when HLS and RTMP viewers
/// of one stream count together.
std::string_view mergedStreamName(std::string_view stream, bool mergeHls);

}  // namespace seatcap
