#include "settings.hpp"

#include "platform/http_client.hpp"
#include "platform/logsafe.hpp"
#include "platform/text.hpp"
#include "redis_address.hpp"
#include "yaml_schema.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <mutex>

namespace seatcap {

namespace {

constexpr std::array<std::string_view, 11> kKeys = {"listen",
                                                    "srs_api",
                                                    "redis",
                                                    "redis_sentinel_password",
                                                    "redis_prefix",
                                                    "redis_fail_open",
                                                    "merge_hls_streams",
                                                    "kick_over_cap",
                                                    "hook_token",
                                                    "metrics_streams",
                                                    "kick_limit"};

// The settings in force, swapped whole by a reload. A replaced snapshot is
// kept, never freed: a callback may still hold a reference to it, and
// reloads are few.
std::atomic<const Settings*> current{new Settings};
std::mutex& retiredMu = *new std::mutex;
std::vector<const Settings*>& retired = *new std::vector<const Settings*>;

std::string lineOf(const YAML::Node& n) {
  return fmt::format("yaml: line {}: ", n.Mark().line + 1);
}

std::string checkSrsApi(const YAML::Node& n, const std::string& base) {
  if (!base.starts_with("http://") && !base.starts_with("https://"))
    return lineOf(n) +
           fmt::format("srs_api {} is not an http address", platform::text::quote(base));
  if (auto err = platform::http::checkUrl(base); !err.empty()) return lineOf(n) + err;
  return "";
}

std::string decodeSrsApi(const YAML::Node& n, std::vector<std::string>& out) {
  std::string tag = yaml::resolvedTag(n);
  if (tag == "!!null") return "";
  std::vector<std::string> bases;
  if (tag == "!!seq") {
    for (const auto& item : n) {
      std::string base;
      if (auto err = yaml::decodeText(item, base); !err.empty()) return err;
      if (item.IsNull()) continue;
      if (auto err = checkSrsApi(item, base); !err.empty()) return err;
      bases.push_back(std::move(base));
    }
  } else {
    std::string base;
    if (auto err = yaml::decodeText(n, base); !err.empty()) return err;
    if (auto err = checkSrsApi(n, base); !err.empty()) return err;
    bases.push_back(std::move(base));
  }
  // "http://h:1985/" and "http://h:1985" name the same server.
  for (auto& b : bases)
    while (b.ends_with('/')) b.pop_back();
  out = std::move(bases);
  return "";
}

// Any scalar as written (a password of digits need not be quoted); the
// error of another kind of value leaves the value out.
std::string decodeSecret(const YAML::Node& n, std::string& out) {
  if (n.IsNull()) return "";
  if (!n.IsScalar()) return lineOf(n) + "cannot unmarshal " + yaml::resolvedTag(n) + " into string";
  out = n.Scalar();
  return "";
}

// A whole number of at least `least`, written as an integer.
std::string decodeCount(const YAML::Node& n, std::int64_t least, std::int64_t& out) {
  if (n.IsNull()) return "";
  std::int64_t v = 0;
  if (yaml::resolvedTag(n) != "!!int" || !yaml::parseInteger(n.Scalar(), v))
    return yaml::cannot(n, "int");
  if (v < least) return lineOf(n) + fmt::format("{} is below {}", v, least);
  out = v;
  return "";
}

}  // namespace

bool isSettingKey(std::string_view key) {
  for (auto k : kKeys)
    if (k == key) return true;
  return false;
}

std::string decodeSetting(std::string_view key, const YAML::Node& value, Settings& out) {
  if (key == "listen") return yaml::decodeText(value, out.Listen);
  if (key == "srs_api") return decodeSrsApi(value, out.SrsApi);
  if (key == "redis_prefix") return yaml::decodeText(value, out.RedisPrefix);
  if (key == "redis_sentinel_password") return decodeSecret(value, out.RedisSentinelPassword);
  if (key == "redis_fail_open") return yaml::decodeBool(value, out.RedisFailOpen);
  if (key == "merge_hls_streams") return yaml::decodeBool(value, out.MergeHlsStreams);
  if (key == "kick_over_cap") {
    if (value.IsNull()) return "";
    bool on = true;
    if (auto err = yaml::decodeBool(value, on); !err.empty()) return err;
    out.KickOverCap = on;
    return "";
  }
  if (key == "hook_token") return decodeSecret(value, out.HookToken);
  if (key == "metrics_streams") return decodeCount(value, 0, out.MetricsStreams);
  if (key == "kick_limit") return decodeCount(value, 1, out.KickLimit);
  if (key != "redis") return "";
  if (auto err = yaml::decodeText(value, out.Redis); !err.empty()) return err;
  RedisTarget target;
  if (out.Redis.empty()) return "";
  if (auto err = parseRedisTarget(out.Redis, target); !err.empty()) return lineOf(value) + err;
  return "";
}

std::string describeSettings(const Settings& s) {
  const Settings defaults;
  if (s == defaults) return "";
  using platform::logsafe::safe;
  std::string line = "config loaded:";
  if (s.Listen != defaults.Listen) line += fmt::format(" listen={}", safe(s.Listen));
  if (!s.SrsApi.empty()) {
    line += " srs_api=";
    for (std::size_t i = 0; i < s.SrsApi.size(); ++i)
      line += fmt::format("{}{}", i ? "," : "", safe(s.SrsApi[i]));
  }
  if (!s.Redis.empty()) {
    line += fmt::format(" redis={}", safe(maskRedisPassword(s.Redis)));
    if (!s.RedisSentinelPassword.empty()) line += " redis_sentinel_password=***";
    line +=
        fmt::format(" redis_prefix={} redis_fail_open={}", safe(s.RedisPrefix), s.RedisFailOpen);
  }
  if (s.MergeHlsStreams) line += " merge_hls_streams=true";
  if (s.KickOverCap && !s.SrsApi.empty()) line += fmt::format(" kick_over_cap={}", *s.KickOverCap);
  if (!s.HookToken.empty()) line += " hook_token=***";
  if (s.MetricsStreams != defaults.MetricsStreams)
    line += fmt::format(" metrics_streams={}", s.MetricsStreams);
  if (s.KickLimit != defaults.KickLimit && !s.SrsApi.empty())
    line += fmt::format(" kick_limit={}", s.KickLimit);
  // A Redis prefix or fail-open choice without Redis changes nothing.
  return line == "config loaded:" ? "" : line;
}

const Settings& settings() {
  return *current.load(std::memory_order_acquire);
}

void setSettings(Settings s) {
  std::lock_guard lock(retiredMu);
  retired.push_back(current.exchange(new Settings(std::move(s)), std::memory_order_acq_rel));
}

std::string_view mergedStreamName(std::string_view stream, bool mergeHls) {
  if (mergeHls && stream.ends_with(".m3u8")) stream.remove_suffix(5);
  return stream;
}

}  // namespace seatcap
