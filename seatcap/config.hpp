#pragma once
// The configuration file: the cap of clients per stream and the optional
// settings, read once at start from SEATCAP_CONFIG or "config.yaml".

#include "settings.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace seatcap {

/// Reads the cap and the settings from the YAML file named by
/// SEATCAP_CONFIG, else "config.yaml", and logs what it decided. A cap that
/// cannot be read gives the default cap. A wrong value of any other setting
/// is logged with its name and the reason, and false returned: the service
/// must not start then.
bool loadConfig();

/// A configuration file as a reload reads it.
struct ConfigFile {
  std::int64_t cap = 1;
  Settings settings;
};

/// What decoding found wrong: the cap (the default cap then, as ever), or
/// another setting (the service must not run on a guess).
struct Problems {
  std::string cap;
  std::string setting;  ///< "<key>: why"
};

/// Decodes the text of a configuration file into the cap and the settings;
/// a null or absent cap leaves `maxClients` as it was.
Problems decodeConfig(const std::string& text, std::int64_t& maxClients, Settings& settings);

/// Reads the file again for a reload. A file that cannot be read, is not
/// valid YAML or holds a wrong value (a missing or wrong cap included) is
/// refused with one line saying why, and nullopt returned.
std::optional<ConfigFile> rereadConfig();

/// The configuration file's path: SEATCAP_CONFIG, else "config.yaml".
std::string configPath();

/// The cap in force.
std::int64_t maxClients();
void setMaxClients(std::int64_t cap);
void setMaxClientsForTest(std::int64_t cap);

}  // namespace seatcap
