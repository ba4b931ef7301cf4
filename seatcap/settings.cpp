/*
 * Turns the YAML values of the configuration file into a Settings object, compares two such
 * objects for a reload, and holds the one in force. A table row ties a key to four things: a
 * decoder, a comparison, a printer for the loaded line and the reload steps. The decoders return
 * "" or an error text, while planReload and describeSettings walk the same table, so its order is
 * also the order of their output. setSettings publishes a finished object whole through a
 * mutex-guarded slot, and settings() hands out shared ownership of it, so a reader never sees a
 * half-changed configuration.
 */
#include "settings.hpp"

#include "platform/http_server.hpp"

#include "platform/http_client.hpp"
#include "platform/logsafe.hpp"
#include "platform/text.hpp"
#include "redis_address.hpp"
#include "shared_slot.hpp"
#include "yaml_schema.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace seatcap {

namespace {

using platform::logsafe::safe;

// The settings in force, swapped whole by a reload; a replaced snapshot
// lives as long as a reader still holds it.
SharedSlot<const Settings>& current =
    *new SharedSlot<const Settings>(std::make_shared<const Settings>());

std::string lineOf(const YAML::Node& n) {
  return fmt::format("yaml: line {}: ", n.Mark().line + 1);
}

// A number with a fraction is cut toward zero; false outside int64.
bool parseFloat(const std::string& s, std::int64_t& out) {
  // Special floats are refused before strtod, which would otherwise turn such words into an
  // infinity or a NaN.
  if (yaml::isSpecialFloat(s)) return false;
  double d = std::trunc(std::strtod(s.c_str(), nullptr));
  // Both bounds are powers of two and exact as doubles. The upper one is 2^63, one more than the
  // largest int64, hence the strict comparison; without this test the cast below would be
  // undefined for a value such as 1e19. The negated form also refuses a NaN.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  out = static_cast<std::int64_t>(d);
  return true;
}

// The cap from its value node; null leaves it as it is. Whether a value of
// 0 or less is taken is the start's and the reload's to decide.
std::string decodeCap(const YAML::Node& n, Settings& out) {
  // Tag and text are both checked, so text tagged !!int that is no integer reaches the error at
  // the end. So does a number that does not fit in int64, since a failed parse falls through
  // instead of returning.
  std::string tag = yaml::resolvedTag(n);
  if (tag == "!!null") return "";
  const std::string& s = n.Scalar();
  if (tag == "!!int" && yaml::isInteger(s)) {
    if (yaml::parseInteger(s, out.MaxClientsPerStream)) return "";
  } else if (tag == "!!float" && (yaml::isInteger(s) || yaml::isFloat(s))) {
    // A cap written as 2.9 becomes 2, and 0.5 becomes 0.
    if (parseFloat(s, out.MaxClientsPerStream)) return "";
  }
  return yaml::cannot(n, "int");
}

// The scheme is tested first so that a bare "host:1985" gets a message that quotes the value;
// checkUrl then judges the rest of the address. The node is passed only for its line number, which
// for a list is that of the item.
std::string checkSrsApi(const YAML::Node& n, const std::string& base) {
  if (!base.starts_with("http://") && !base.starts_with("https://"))
    return lineOf(n) +
           fmt::format("srs_api {} is not an http address", platform::text::quote(base));
  if (auto err = platform::http::checkUrl(base); !err.empty()) return lineOf(n) + err;
  return "";
}

// Takes one address or a sequence of them. Addresses gather in a local list, so an error in the
// third item leaves the setting as it was rather than holding the first two. An empty sequence
// gives an empty list, which turns the SRS listing off.
std::string decodeSrsApi(const YAML::Node& n, Settings& s) {
  std::string tag = yaml::resolvedTag(n);
  if (tag == "!!null") return "";
  std::vector<std::string> bases;
  if (tag == "!!seq") {
    for (const auto& item : n) {
      std::string base;
      if (auto err = yaml::decodeText(item, base); !err.empty()) return err;
      // A null item is skipped before the address check, which would refuse its empty text.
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
  s.SrsApi = std::move(bases);
  return "";
}

// The parsed target is thrown away: parsing here only makes a bad address fail with its line
// number, and the setting keeps the text as written. Empty text returns before the parse because
// it selects the in-memory table.
std::string decodeRedis(const YAML::Node& n, Settings& s) {
  if (auto err = yaml::decodeText(n, s.Redis); !err.empty()) return err;
  RedisTarget target;
  if (s.Redis.empty()) return "";
  if (auto err = parseRedisTarget(s.Redis, target); !err.empty()) return lineOf(n) + err;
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

// Decodes into a local first so that null leaves the optional unset. Unset differs from false:
// kickOverCap() reads it as true once srs_api has an address.
std::string decodeKick(const YAML::Node& n, Settings& s) {
  if (n.IsNull()) return "";
  bool on = true;
  if (auto err = yaml::decodeBool(n, on); !err.empty()) return err;
  s.KickOverCap = on;
  return "";
}

// The member pointer is a template argument, so each use yields a plain function of the signature
// that the table's function pointers need, with no captured state.
template <auto Member>
bool sameField(const Settings& a, const Settings& b) {
  return a.*Member == b.*Member;
}
template <auto Member>
std::string decodeTextField(const YAML::Node& n, Settings& s) {
  return yaml::decodeText(n, s.*Member);
}
template <auto Member>
std::string decodeBoolField(const YAML::Node& n, Settings& s) {
  return yaml::decodeBool(n, s.*Member);
}
template <auto Member>
std::string decodeSecretField(const YAML::Node& n, Settings& s) {
  return decodeSecret(n, s.*Member);
}

// A whole number of seconds within a day.
template <auto Member>
std::string decodeSeconds(const YAML::Node& n, Settings& s) {
  std::string tag = yaml::resolvedTag(n);
  if (tag == "!!null") return "";
  if (tag != "!!int") return yaml::cannot(n, "int");
  char* end = nullptr;
  // strtoll sets errno on failure but does not clear it on success, so an older error would
  // otherwise be taken for this one.
  errno = 0;
  long long v = std::strtoll(n.Scalar().c_str(), &end, 10);
  // The end pointer must reach the end of the text, since base 10 stops at the first other
  // character: "0x10" stops at the x and is refused instead of read as 0. 86400 is accepted and
  // 86401 is not.
  if (errno != 0 || !end || *end != '\0' || v < 0 || v > 86400)
    return lineOf(n) + fmt::format("{} is not 0 to 86400 seconds", n.Scalar());
  s.*Member = v;
  return "";
}

// An address the server can bind: checked where the file is read, so a bad
// one stops the start instead of the bind.
std::string decodeListen(const YAML::Node& n, Settings& s) {
  if (auto err = yaml::decodeText(n, s.Listen); !err.empty()) return err;
  if (auto err = platform::http::checkListenAddress(s.Listen); !err.empty()) return lineOf(n) + err;
  return "";
}

// More would pass any descriptor limit a host gives.
constexpr std::int64_t kMaxConnectionsBound = 1 << 24;

std::string decodeCount(const YAML::Node& n, Settings& s) {
  if (n.IsNull()) return "";
  // The octal and hexadecimal forms are integers to YAML, but the base 10 conversion below would
  // read "0x10" as 0, so they are refused here as a wrong type.
  if (yaml::resolvedTag(n) != "!!int" || !yaml::isInteger(n.Scalar()) ||
      n.Scalar().starts_with("0o") || n.Scalar().starts_with("0x"))
    return yaml::cannot(n, "int");
  errno = 0;
  long long v = std::strtoll(n.Scalar().c_str(), nullptr, 10);
  // The upper bound is 16777216. On overflow strtoll returns the nearest limit and sets ERANGE, so
  // such a number gets the same range message.
  if (errno == ERANGE || v < 1 || v > kMaxConnectionsBound)
    return lineOf(n) + fmt::format("max_connections {} is not between 1 and {}", n.Scalar(),
                                   kMaxConnectionsBound);
  s.MaxConnections = v;
  return "";
}

// A whole number of at least `least`, in any of YAML's integer forms.
template <auto Member, std::int64_t least>
std::string decodeAtLeast(const YAML::Node& n, Settings& s) {
  // The minimum is part of the type, so one body serves rows with different floors:
  // metrics_streams accepts 0, while kick_limit and max_clients_per_token start at 1.
  if (n.IsNull()) return "";
  std::int64_t v = 0;
  if (yaml::resolvedTag(n) != "!!int" || !yaml::parseInteger(n.Scalar(), v))
    return yaml::cannot(n, "int");
  if (v < least) return lineOf(n) + fmt::format("{} is below {}", v, least);
  s.*Member = v;
  return "";
}

// Stands in the cap's row because describeSettings calls the printer of each row without testing
// for null.
void describeNothing(const Settings&, std::string&) {}

// The local starts from the present policy, so a value that decodes to nothing new still passes
// the check. The setting is replaced only by one of the two accepted words.
std::string decodePolicy(const YAML::Node& n, Settings& s) {
  std::string policy = s.TokenPolicy;
  if (auto err = yaml::decodeText(n, policy); !err.empty()) return err;
  if (policy != "refuse_newest" && policy != "end_oldest")
    return lineOf(n) + fmt::format("token_policy {} is not refuse_newest or end_oldest",
                                   platform::text::quote(policy));
  s.TokenPolicy = std::move(policy);
  return "";
}

// The Redis settings show only with Redis: without it they change nothing.
const std::array<SettingKey, 21> kKeys = {{
    {kCapKey, decodeCap, sameField<&Settings::MaxClientsPerStream>, describeNothing, kCap},
    {"listen", decodeListen, sameField<&Settings::Listen>,
     [](const Settings& s, std::string& l) {
       // Compared with a freshly built default, so changing the default in the struct needs no
       // change here.
       if (s.Listen != Settings{}.Listen) l += fmt::format(" listen={}", safe(s.Listen));
     },
     kListenKept},
    {"srs_api", decodeSrsApi, sameField<&Settings::SrsApi>,
     [](const Settings& s, std::string& l) {
       if (s.SrsApi.empty()) return;
       l += " srs_api=";
       for (std::size_t i = 0; i < s.SrsApi.size(); ++i)
         l += fmt::format("{}{}", i ? "," : "", safe(s.SrsApi[i]));
     },
     kPresence},
    {"redis", decodeRedis, sameField<&Settings::Redis>,
     [](const Settings& s, std::string& l) {
       if (!s.Redis.empty()) l += fmt::format(" redis={}", safe(maskRedisPassword(s.Redis)));
     },
     kStore},
    {"redis_sentinel_password", decodeSecretField<&Settings::RedisSentinelPassword>,
     sameField<&Settings::RedisSentinelPassword>,
     [](const Settings& s, std::string& l) {
       if (!s.Redis.empty() && !s.RedisSentinelPassword.empty())
         l += " redis_sentinel_password=***";
     },
     kStore},
    {"redis_prefix", decodeTextField<&Settings::RedisPrefix>, sameField<&Settings::RedisPrefix>,
     [](const Settings& s, std::string& l) {
       if (!s.Redis.empty()) l += fmt::format(" redis_prefix={}", safe(s.RedisPrefix));
     },
     kStore},
    {"redis_fail_open", decodeBoolField<&Settings::RedisFailOpen>,
     sameField<&Settings::RedisFailOpen>,
     [](const Settings& s, std::string& l) {
       // Shown even at its default once Redis is set, unlike settings that print only when they
       // differ.
       if (!s.Redis.empty()) l += fmt::format(" redis_fail_open={}", s.RedisFailOpen);
     },
     kSwapOnly},
    {"merge_hls_streams", decodeBoolField<&Settings::MergeHlsStreams>,
     sameField<&Settings::MergeHlsStreams>,
     [](const Settings& s, std::string& l) {
       if (s.MergeHlsStreams) l += " merge_hls_streams=true";
     },
     kPresence},
    {"kick_over_cap", decodeKick, sameField<&Settings::KickOverCap>,
     [](const Settings& s, std::string& l) {
       // The first test asks whether the file gave a value, not whether it is true, so an explicit
       // false prints as kick_over_cap=false.
       if (s.KickOverCap && !s.SrsApi.empty())
         l += fmt::format(" kick_over_cap={}", *s.KickOverCap);
     },
     kSwapOnly},
    {"hook_token", decodeSecretField<&Settings::HookToken>, sameField<&Settings::HookToken>,
     [](const Settings& s, std::string& l) {
       if (!s.HookToken.empty()) l += " hook_token=***";
     },
     kSwapOnly},
    {"srs_api_hold", decodeSeconds<&Settings::SrsApiHold>, sameField<&Settings::SrsApiHold>,
     [](const Settings& s, std::string& l) {
       if (s.SrsApiHold != Settings{}.SrsApiHold && !s.SrsApi.empty())
         l += fmt::format(" srs_api_hold={}", s.SrsApiHold);
     },
     kPresence},
    // Read again at every reload by the server itself, whatever changed.
    {"tls_cert", decodeTextField<&Settings::TlsCert>, sameField<&Settings::TlsCert>,
     [](const Settings& s, std::string& l) {
       if (!s.TlsCert.empty()) l += fmt::format(" tls_cert={}", safe(s.TlsCert));
     },
     kSwapOnly},
    {"tls_key", decodeTextField<&Settings::TlsKey>, sameField<&Settings::TlsKey>,
     [](const Settings& s, std::string& l) {
       if (!s.TlsKey.empty()) l += fmt::format(" tls_key={}", safe(s.TlsKey));
     },
     kSwapOnly},
    {"max_connections", decodeCount, sameField<&Settings::MaxConnections>,
     [](const Settings& s, std::string& l) {
       if (s.MaxConnections != Settings{}.MaxConnections)
         l += fmt::format(" max_connections={}", s.MaxConnections);
     },
     kSwapOnly},
    {"metrics_streams", decodeAtLeast<&Settings::MetricsStreams, 0>,
     sameField<&Settings::MetricsStreams>,
     [](const Settings& s, std::string& l) {
       if (s.MetricsStreams != Settings{}.MetricsStreams)
         l += fmt::format(" metrics_streams={}", s.MetricsStreams);
     },
     kSwapOnly},
    {"kick_limit", decodeAtLeast<&Settings::KickLimit, 1>, sameField<&Settings::KickLimit>,
     [](const Settings& s, std::string& l) {
       if (s.KickLimit != Settings{}.KickLimit && !s.SrsApi.empty())
         l += fmt::format(" kick_limit={}", s.KickLimit);
     },
     kSwapOnly},
    // The viewer's cap shows only with the name that turns it on.
    {"token_param", decodeTextField<&Settings::TokenParam>, sameField<&Settings::TokenParam>,
     [](const Settings& s, std::string& l) {
       if (!s.TokenParam.empty()) l += fmt::format(" token_param={}", safe(s.TokenParam));
     },
     kSwapOnly},
    {"max_clients_per_token", decodeAtLeast<&Settings::MaxClientsPerToken, 1>,
     sameField<&Settings::MaxClientsPerToken>,
     [](const Settings& s, std::string& l) {
       if (!s.TokenParam.empty())
         l += fmt::format(" max_clients_per_token={}", s.MaxClientsPerToken);
     },
     kSwapOnly},
    {"token_policy", decodePolicy, sameField<&Settings::TokenPolicy>,
     [](const Settings& s, std::string& l) {
       // Printed without safe() because decodePolicy lets only two fixed words through.
       if (!s.TokenParam.empty() && s.TokenPolicy != Settings{}.TokenPolicy)
         l += fmt::format(" token_policy={}", s.TokenPolicy);
     },
     kSwapOnly},
    {"token_required", decodeBoolField<&Settings::TokenRequired>,
     sameField<&Settings::TokenRequired>,
     [](const Settings& s, std::string& l) {
       if (!s.TokenParam.empty() && s.TokenRequired) l += " token_required=true";
     },
     kSwapOnly},
    {"api_token", decodeSecretField<&Settings::ApiToken>, sameField<&Settings::ApiToken>,
     [](const Settings& s, std::string& l) {
       if (!s.ApiToken.empty()) l += " api_token=***";
     },
     kSwapOnly},
}};

}  // namespace

std::span<const SettingKey> settingKeys() {
  return kKeys;
}

// The pointer leads into the constant table, so it stays valid while the program runs and is not
// the caller's to free.
const SettingKey* findSettingKey(std::string_view key) {
  for (const auto& k : kKeys)
    if (k.key == key) return &k;
  return nullptr;
}

bool isSettingKey(std::string_view key) {
  return key != kCapKey && findSettingKey(key);
}

// Steps are combined as bits, so changing both redis and redis_prefix names two keys but asks for
// one new store.
ReloadPlan planReload(const Settings& old, const Settings& next) {
  ReloadPlan plan;
  for (const auto& k : kKeys) {
    if (k.same(old, next)) continue;
    plan.steps |= k.apply;
    // A changed listen address sets its step bit without being named as changed. A kSwapOnly key
    // does the reverse: it is named and adds no bit.
    if (k.apply != kListenKept) plan.changed.push_back(k.key);
  }
  return plan;
}

std::string describeSettings(const Settings& s) {
  std::string line = "config loaded:";
  for (const auto& k : kKeys) k.describe(s, line);
  // If no printer appended anything, the line still equals its heading and is returned as empty.
  return line == "config loaded:" ? "" : line;
}

// Code that needs several settings to agree should call this once and keep the pointer, since a
// reload may come between two calls. The slot is never deleted, so threads still running at exit
// can load from it.
std::shared_ptr<const Settings> settings() {
  return current.load();
}

// The new snapshot is built before the slot's lock is taken, so readers wait only for a pointer
// swap.
void setSettings(Settings s) {
  current.store(std::make_shared<const Settings>(std::move(s)));
}

std::string_view mergedStreamName(std::string_view stream, bool mergeHls) {
  // The suffix is five characters, so "cam.m3u8" becomes "cam". The result is a view into the
  // caller's text and must not outlive it.
  if (mergeHls && stream.ends_with(".m3u8")) stream.remove_suffix(5);
  return stream;
}

}  // namespace seatcap
