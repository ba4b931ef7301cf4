#include "config.hpp"

#include "log.hpp"
#include "platform/files.hpp"
#include "platform/logsafe.hpp"
#include "settings.hpp"
#include "yaml_schema.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace seatcap {
namespace {

using namespace seatcap::yaml;
using platform::logsafe::safe;

// Written before serving and read without `mu`; atomic only so that tests may
// change it between servers.
std::atomic<std::int64_t> maxClientsPerStream{1};

// Integer text of the core schema to int64; false when out of range.
bool parseInteger(const std::string& s, std::int64_t& out) {
  errno = 0;
  if (s.starts_with("0o") || s.starts_with("0x")) {
    unsigned long long u = std::strtoull(s.c_str() + 2, nullptr, s[1] == 'o' ? 8 : 16);
    if (errno == ERANGE || u > static_cast<unsigned long long>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  out = v;
  return true;
}

// A number with a fraction is cut toward zero; false outside int64.
bool parseFloat(const std::string& s, std::int64_t& out) {
  if (isSpecialFloat(s)) return false;
  double d = std::trunc(std::strtod(s.c_str(), nullptr));
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  out = static_cast<std::int64_t>(d);
  return true;
}

// Decodes the cap from its value node; null leaves `out` as it is.
std::string decodeCap(const YAML::Node& n, std::int64_t& out) {
  std::string tag = resolvedTag(n);
  if (tag == "!!null") return "";
  const std::string& s = n.Scalar();
  if (tag == "!!int" && isInteger(s)) {
    if (parseInteger(s, out)) return "";
  } else if (tag == "!!float" && (isInteger(s) || isFloat(s))) {
    if (parseFloat(s, out)) return "";
  }
  return cannot(n, "int");
}

std::string decodeConfig(const std::string& text, std::int64_t& maxClients, Settings& settings) {
  try {
    YAML::Node doc = YAML::Load(text);
    if (doc.IsNull()) return "";
    if (!doc.IsMap()) return cannot(doc, "Config");
    std::vector<YAML::Node> keys;
    // The keys we read with their values, decoded in document order once no
    // key is found twice.
    std::vector<std::pair<std::string, YAML::Node>> known;
    for (const auto& kv : doc) {
      const YAML::Node& key = kv.first;
      if (key.IsScalar()) {
        for (const auto& seen : keys)
          if (seen.Scalar() == key.Scalar())
            return fmt::format("yaml: line {}: mapping key \"{}\" already defined at line {}",
                               key.Mark().line + 1, key.Scalar(), seen.Mark().line + 1);
        keys.push_back(key);
        if (key.Scalar() == "max_clients_per_stream" || isSettingKey(key.Scalar()))
          known.emplace_back(key.Scalar(), kv.second);
      }
    }
    for (const auto& [key, value] : known) {
      std::string err = key == "max_clients_per_stream" ? decodeCap(value, maxClients)
                                                        : decodeSetting(key, value, settings);
      if (!err.empty()) return err;
    }
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A cap is one line; a bigger file is not a configuration of ours.
constexpr std::size_t kConfigLimit = 1u << 20;

}  // namespace

void loadConfig() {
  setSettings({});
  const char* env = std::getenv("SEATCAP_CONFIG");
  std::string path = env && *env ? env : "config.yaml";
  std::string text;
  // Only a regular file: /dev/zero would fill the memory, a FIFO would hold
  // the start for ever.
  auto read = platform::files::readRegularFile(path, kConfigLimit, text);
  if (!read.error.empty() && !read.tooLarge) {
    logPrint(
        fmt::format("config not found ({}), use default max_clients_per_stream={}", safe(path), 1));
    maxClientsPerStream = 1;
    return;
  }
  std::int64_t cap = 1;
  Settings loaded;
  std::string err = read.error.empty() ? decodeConfig(text, cap, loaded) : read.error;
  if (!err.empty()) {
    logPrint(fmt::format("config parse error ({}): {}, use default max_clients_per_stream={}",
                         safe(path), safe(err), 1));
    maxClientsPerStream = 1;
    return;
  }
  if (cap <= 0) {
    logPrint(fmt::format("config max_clients_per_stream={} invalid, fallback to 1", cap));
    cap = 1;
  }
  maxClientsPerStream = cap;
  logPrint(fmt::format("config loaded: max_clients_per_stream={}", cap));
  if (auto line = describeSettings(loaded); !line.empty()) logPrint(line);
  setSettings(std::move(loaded));
}

std::int64_t maxClients() {
  return maxClientsPerStream.load();
}

void setMaxClientsForTest(std::int64_t cap) {
  maxClientsPerStream = cap;
}

}  // namespace seatcap
