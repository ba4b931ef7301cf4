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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace seatcap {
namespace {

using namespace seatcap::yaml;
using platform::logsafe::safe;

// Written before serving and read without `mu`; atomic only so that tests may
// change it between servers.
std::atomic<std::int64_t> maxClientsPerStream{1};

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

// Whether a line of `text` begins with a setting's key: a file that cannot
// be read as YAML may still say that the operator set one.
std::string settingKeyIn(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    auto begin = line.find_first_not_of(" \t");
    if (begin != std::string_view::npos) {
      line.remove_prefix(begin);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        if (isSettingKey(key)) return std::string(key);
      }
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return "";
}

}  // namespace

Problems decodeConfig(const std::string& text, std::int64_t& maxClients, Settings& settings) {
  Problems p;
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const std::exception& e) {
    if (auto key = settingKeyIn(text); !key.empty())
      p.setting = fmt::format("{}: the file is not valid YAML: {}", key, e.what());
    else
      p.cap = e.what();
    return p;
  }
  try {
    if (doc.IsNull()) return p;
    if (!doc.IsMap()) {
      p.cap = cannot(doc, "Config");
      return p;
    }
    // The keys we read with their values, decoded in document order once no
    // key is found twice. Keys by text, so the check stays linear however
    // many keys a file holds.
    std::unordered_map<std::string, int> lineOfKey;
    std::vector<std::pair<std::string, YAML::Node>> known;
    for (const auto& kv : doc) {
      const YAML::Node& key = kv.first;
      if (!key.IsScalar()) continue;
      int line = key.Mark().line + 1;
      auto [seen, fresh] = lineOfKey.emplace(key.Scalar(), line);
      if (!fresh) {
        std::string why =
            fmt::format("yaml: line {}: mapping key \"{}\" already defined at line {}", line,
                        key.Scalar(), seen->second);
        if (isSettingKey(key.Scalar()))
          p.setting = fmt::format("{}: {}", key.Scalar(), why);
        else
          p.cap = why;
        return p;
      }
      if (key.Scalar() == "max_clients_per_stream" || isSettingKey(key.Scalar()))
        known.emplace_back(key.Scalar(), kv.second);
    }
    for (const auto& [key, value] : known) {
      if (key == "max_clients_per_stream") {
        if (auto err = decodeCap(value, maxClients); !err.empty() && p.cap.empty()) p.cap = err;
      } else if (auto err = decodeSetting(key, value, settings); !err.empty()) {
        p.setting = fmt::format("{}: {}", key, err);
        return p;
      }
    }
  } catch (const std::exception& e) {
    p.cap = e.what();
  }
  return p;
}

namespace {

// A cap is one line; a bigger file is not a configuration of ours.
constexpr std::size_t kConfigLimit = 1u << 20;

// Nothing but blanks, comments or a null: no YAML error, yet no settings.
bool emptyDocument(const std::string& text) {
  try {
    return YAML::Load(text).IsNull();
  } catch (const std::exception&) {
    return false;  // the decoding says what is wrong
  }
}

std::string configPath() {
  const char* env = std::getenv("SEATCAP_CONFIG");
  return env && *env ? env : "config.yaml";
}

}  // namespace

bool loadConfig() {
  setSettings({});
  std::string path = configPath();
  std::string text;
  // Only a regular file: /dev/zero would fill the memory, a FIFO would hold
  // the start for ever.
  auto read = platform::files::readRegularFile(path, kConfigLimit, text);
  if (!read.error.empty() && !read.tooLarge) {
    logPrint(
        fmt::format("config not found ({}), use default max_clients_per_stream={}", safe(path), 1));
    maxClientsPerStream = 1;
    return true;
  }
  std::int64_t cap = 1;
  Settings loaded;
  Problems problems;
  if (read.error.empty())
    problems = decodeConfig(text, cap, loaded);
  else
    problems.cap = read.error;
  if (!problems.setting.empty()) {
    // An operator who set a store or a server must not get a silent
    // in-memory cap instead.
    logPrint(fmt::format("config error ({}): setting {}; not starting", safe(path),
                         safe(problems.setting)));
    return false;
  }
  if (!problems.cap.empty()) {
    logPrint(fmt::format("config parse error ({}): {}, use default max_clients_per_stream={}",
                         safe(path), safe(problems.cap), 1));
    cap = 1;
  } else {
    if (cap <= 0) {
      logPrint(fmt::format("config max_clients_per_stream={} invalid, fallback to 1", cap));
      cap = 1;
    }
    logPrint(fmt::format("config loaded: max_clients_per_stream={}", cap));
  }
  maxClientsPerStream = cap;
  if (auto line = describeSettings(loaded); !line.empty()) logPrint(line);
  setSettings(std::move(loaded));
  return true;
}

std::optional<ConfigFile> rereadConfig() {
  std::string path = configPath();
  std::string text;
  auto read = platform::files::readRegularFile(path, kConfigLimit, text);
  // A running service never falls back to a guess: whatever is wrong with
  // the new file, the settings in force stay.
  auto refuse = [&](const std::string& why) -> std::optional<ConfigFile> {
    logPrint(
        fmt::format("config reload refused ({}): {}; old settings kept", safe(path), safe(why)));
    return std::nullopt;
  };
  if (!read.error.empty()) return refuse(read.error);
  // An editor that truncates before it writes leaves an empty file for a
  // moment: it would drop the cap to 1 and every setting to its default.
  if (emptyDocument(text)) return refuse("the file holds no settings");
  ConfigFile c;
  Problems problems = decodeConfig(text, c.cap, c.settings);
  if (!problems.setting.empty()) return refuse("setting " + problems.setting);
  if (!problems.cap.empty()) return refuse(problems.cap);
  if (c.cap <= 0) return refuse(fmt::format("max_clients_per_stream={} invalid", c.cap));
  return c;
}

void setMaxClients(std::int64_t cap) {
  maxClientsPerStream = cap;
}

std::int64_t maxClients() {
  return maxClientsPerStream.load();
}

void setMaxClientsForTest(std::int64_t cap) {
  maxClientsPerStream = cap;
}

}  // namespace seatcap
