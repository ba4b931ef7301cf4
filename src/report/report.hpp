#pragma once
// The status reporter: samples the node's load and posts it with the stream
// states to the portal.

namespace tavro::report {

/// Starts the device sampler and the status poster.
void Init();

}  // namespace tavro::report
