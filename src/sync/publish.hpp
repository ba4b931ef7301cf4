#pragma once
// Alerts to the operators' Telegram chat.

namespace tavro::sync {

/// Prepares the whitelist and the per-stream alert times.
void initPublish();

}  // namespace tavro::sync
