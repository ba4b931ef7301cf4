#pragma once
// The configuration file: the cap of clients per stream and the optional
// settings, read once at start from SEATCAP_CONFIG or "config.yaml".

#include <cstdint>

namespace seatcap {

/// Reads the cap and the settings from the YAML file named by
/// SEATCAP_CONFIG, else "config.yaml"; never fails, logs what it decided.
/// On any error both keep their defaults.
void loadConfig();

/// The cap in force.
std::int64_t maxClients();
void setMaxClientsForTest(std::int64_t cap);

}  // namespace seatcap
