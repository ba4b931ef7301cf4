// streams.json as the agent loads it at start; a list it takes is written
// back in the same form on the next poll.

#include "platform/json.hpp"
#include "sync/sync.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tavro::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  StreamList list;
  if (!decodeStreamsText(text, list).empty()) return 0;
  std::string written = serializeStreams(list);
  StreamList back;
  if (!platform::json::decodeText(written, back).empty()) std::abort();
  if (serializeStreams(back) != written) std::abort();
  return 0;
}
