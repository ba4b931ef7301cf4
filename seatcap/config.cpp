#include "config.hpp"

#include "log.hpp"
#include "platform/files.hpp"
#include "platform/logsafe.hpp"
#include "platform/text.hpp"
#include "settings.hpp"
#include "yaml_schema.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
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
namespace fs = std::filesystem;

// Written before serving and read without `mu`; atomic only so that tests may
// change it between servers.
std::atomic<std::int64_t> maxClientsPerStream{1};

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

Problems decodeConfig(const std::string& text, Settings& out) {
  Problems p;
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const std::exception& e) {
    if (auto key = settingKeyIn(text); !key.empty())
      p.settings.push_back(fmt::format("{}: the file is not valid YAML: {}", key, e.what()));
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
    std::vector<std::pair<const SettingKey*, YAML::Node>> known;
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
          p.settings.push_back(fmt::format("{}: {}", key.Scalar(), why));
        else
          p.cap = why;
        return p;
      }
      if (const SettingKey* k = findSettingKey(key.Scalar()))
        known.emplace_back(k, kv.second);
      else
        p.unknown.push_back(key.Scalar());
    }
    for (const auto& [k, value] : known) {
      auto err = k->decode(value, out);
      if (err.empty()) continue;
      if (k->key == kCapKey)
        p.cap = err;
      else
        p.settings.push_back(fmt::format("{}: {}", k->key, err));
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

}  // namespace

std::string configPath() {
  const char* env = std::getenv("SEATCAP_CONFIG");
  return env && *env ? env : "config.yaml";
}

namespace {

// The warning for a key the service ignores, named with the file's name.
std::string unknownKeyLine(const std::string& path, const std::string& key) {
  return fmt::format("{}: unknown key {} ignored", safe(fs::path(path).filename().string()),
                     platform::text::quote(key));
}

}  // namespace

StartConfig readStartConfig(const std::string& path) {
  StartConfig c;
  auto say = [&](Priority p, std::string text, bool problem) {
    c.lines.push_back({p, std::move(text), problem, c.starts});
  };
  std::string text;
  // Only a regular file: /dev/zero would fill the memory, a FIFO would hold
  // the start for ever.
  auto read = platform::files::readRegularFile(path, kConfigLimit, text);
  if (!read.error.empty() && !read.tooLarge) {
    say(kWarning,
        fmt::format("config not found ({}), use default max_clients_per_stream={}", safe(path), 1),
        true);
    return c;
  }
  Problems problems;
  if (read.error.empty())
    problems = decodeConfig(text, c.settings);
  else
    problems.cap = read.error;
  if (!problems.settings.empty()) {
    // An operator who set a store or a server must not get a silent
    // in-memory cap instead.
    for (const auto& p : problems.settings) {
      say(kError, fmt::format("config error ({}): setting {}; not starting", safe(path), safe(p)),
          true);
      c.starts = false;  // the start names the first; the check names them all
    }
  }
  std::int64_t& cap = c.settings.MaxClientsPerStream;
  if (!problems.cap.empty()) {
    say(kError,
        fmt::format("config parse error ({}): {}, use default max_clients_per_stream={}",
                    safe(path), safe(problems.cap), 1),
        true);
    cap = 1;
  } else {
    if (cap <= 0) {
      say(kWarning, fmt::format("config max_clients_per_stream={} invalid, fallback to 1", cap),
          true);
      cap = 1;
    }
    say(kInfo, fmt::format("config loaded: max_clients_per_stream={}", cap), false);
  }
  if (auto line = describeSettings(c.settings); !line.empty()) say(kInfo, line, false);
  for (const auto& key : problems.unknown) say(kWarning, unknownKeyLine(path, key), false);
  return c;
}

bool loadConfig() {
  StartConfig c = readStartConfig(configPath());
  for (const auto& l : c.lines)
    if (l.logged) logAt(l.priority, l.text);
  if (!c.starts) {
    setSettings({});
    return false;
  }
  maxClientsPerStream = c.settings.MaxClientsPerStream;
  setSettings(std::move(c.settings));
  return true;
}

std::optional<ConfigFile> rereadConfig() {
  std::string path = configPath();
  std::string text;
  auto read = platform::files::readRegularFile(path, kConfigLimit, text);
  // A running service never falls back to a guess: whatever is wrong with
  // the new file, the settings in force stay.
  auto refuse = [&](const std::string& why) -> std::optional<ConfigFile> {
    logAt(kError,
          fmt::format("config reload refused ({}): {}; old settings kept", safe(path), safe(why)));
    return std::nullopt;
  };
  if (!read.error.empty()) return refuse(read.error);
  // An editor that truncates before it writes leaves an empty file for a
  // moment: it would drop the cap to 1 and every setting to its default.
  if (emptyDocument(text)) return refuse("the file holds no settings");
  ConfigFile c;
  Problems problems = decodeConfig(text, c.settings);
  if (!problems.settings.empty()) return refuse("setting " + problems.settings.front());
  if (!problems.cap.empty()) return refuse(problems.cap);
  if (c.settings.MaxClientsPerStream <= 0)
    return refuse(fmt::format("max_clients_per_stream={} invalid", c.settings.MaxClientsPerStream));
  for (const auto& key : problems.unknown) c.unknown.push_back(unknownKeyLine(path, key));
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
