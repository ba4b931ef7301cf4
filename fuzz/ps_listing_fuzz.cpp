// The process listing the reconciliation reads: the pushes it finds and
// what each one's command line says it pushes.

#include "sync/ffmpeg.hpp"
#include "tool/logger.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tavro::sync;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A line without a process id is logged; the fuzzer needs no copy of each.
  tavro::tool::setStdoutSinkForTest([](std::string_view) {});
  tavro::tool::SetLevel(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view listing(reinterpret_cast<const char*>(data), size);
  for (const auto& push : parsePushListing(listing)) {
    if (push.pid.empty()) std::abort();
    parsePushCmdPid(push.content);
    pushTargetOf(push.content);
  }
  return 0;
}
