#pragma once
// The configuration file: the cap of clients per stream and the settings
// beside it, read at start and on a reload from SEATCAP_CONFIG or
// "config.yaml". The start, the reload and the operator's check all decode
// it through decodeConfig.

#include "log.hpp"
#include "settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace seatcap {

/// The file's path: SEATCAP_CONFIG when set and not empty, else "config.yaml".
std::string configPath();

/// What decoding found: a wrong cap (the default cap then, as ever), wrong
/// settings beside it (the service must not run on a guess), and the keys
/// it ignores.
struct Problems {
  std::string cap;
  std::vector<std::string> settings;  ///< "<key>: why", in the file's order
  std::vector<std::string> unknown;   ///< keys the service does not know
};

/// Decodes the text of a configuration file into `out`; absent and null
/// keys leave their defaults. Every wrong setting is named.
Problems decodeConfig(const std::string& text, Settings& out);

/// One line the start writes about the file.
struct ConfigLine {
  Priority priority;
  std::string text;
  /// The line says the file is not taken as written: a value replaced by a
  /// default, or the file refused.
  bool problem;
  /// The start writes it; a refused file's other problems are for the check.
  bool logged = true;
};

/// What a start makes of the file at `path`: its lines in order, whether
/// it may start, and the settings it would put in force.
struct StartConfig {
  std::vector<ConfigLine> lines;
  bool starts = true;
  Settings settings;
};
StartConfig readStartConfig(const std::string& path);

/// Reads the cap and the settings from configPath() and logs what it
/// decided. A cap that cannot be read gives the default cap. A wrong value
/// of any other setting is logged with its name and the reason, and false
/// returned: the service must not start then.
bool loadConfig();

/// A configuration file as a reload takes it.
struct ConfigFile {
  Settings settings;
  std::vector<std::string> unknown;  ///< warning lines for the keys it ignores
};

/// Reads the file again for a reload. A file that cannot be read, is not
/// valid YAML or holds a wrong value (a missing or wrong cap included) is
/// refused with one line saying why, and nullopt returned.
std::optional<ConfigFile> rereadConfig();

/// The cap in force.
std::int64_t maxClients();
void setMaxClients(std::int64_t cap);
void setMaxClientsForTest(std::int64_t cap);

}  // namespace seatcap
