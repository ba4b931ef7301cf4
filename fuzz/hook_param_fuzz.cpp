// The player's query SRS passes on in a start's "param", read for the
// viewer's token. Besides not crashing: a value found, encoded again and put
// first under its name, must read back the same, whatever followed it.

#include "hook_request.hpp"
#include "platform/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte picks the name looked for, so that odd names are tried.
  static constexpr std::string_view kNames[] = {"token", "uid", "a b", "%", "&", "="};
  std::string_view name = "token";
  if (!in.empty()) {
    name = kNames[static_cast<unsigned char>(in[0]) % std::size(kNames)];
    in.remove_prefix(1);
  }
  std::string value;
  if (!seatcap::paramValue(in, name, value)) return 0;
  if (value.empty()) std::abort();
  std::string again = "?" + platform::url::percentEncode(name) + "=" +
                      platform::url::percentEncode(value) + "&" + std::string(in);
  std::string back;
  if (!seatcap::paramValue(again, name, back) || back != value) std::abort();
  return 0;
}
