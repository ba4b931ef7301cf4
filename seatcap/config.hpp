#pragma once
// The configuration file: the cap of clients per stream and the optional
// settings, read once at start from SEATCAP_CONFIG or "config.yaml".

#include <cstdint>

namespace seatcap {

/// Reads the cap and the settings from the YAML file named by
/// SEATCAP_CONFIG, else "config.yaml", and logs what it decided. A cap that
/// cannot be read gives the default cap. A wrong value of any other setting
/// is logged with its name and the reason, and false returned: the service
/// must not start then.
bool loadConfig();

/// The cap in force.
std::int64_t maxClients();
void setMaxClientsForTest(std::int64_t cap);

}  // namespace seatcap
