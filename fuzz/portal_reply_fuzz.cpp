// The portal's reply to the stream list poll. A reply that is taken becomes
// streams.json: what is written must load back as the same list.

#include "platform/json.hpp"
#include "sync/sync.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tavro::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  SyncResponse reply;
  if (!decodePortalReply(body, reply).empty()) return 0;
  std::string written = serializeStreams(reply.Data);
  StreamList back;
  if (!platform::json::decodeText(written, back).empty()) std::abort();
  if (serializeStreams(back) != written) std::abort();
  return 0;
}
