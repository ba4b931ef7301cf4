// The callback body SRS posts on a start or a stop. Besides not crashing: a
// body it accepts, written back as JSON, must decode to the same members.

#include "hook_request.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  seatcap::HookRequest req;
  if (!seatcap::decodeHookRequest(body, req).empty()) return 0;
  boost::json::object o;
  o["action"] = req.Action;
  o["client_id"] = req.ClientID;
  o["ip"] = req.IP;
  o["vhost"] = req.Vhost;
  o["app"] = req.App;
  o["stream"] = req.Stream;
  std::string again = boost::json::serialize(o);
  seatcap::HookRequest back;
  if (!seatcap::decodeHookRequest(again, back).empty()) std::abort();
  if (back.Action != req.Action || back.ClientID != req.ClientID || back.IP != req.IP ||
      back.Vhost != req.Vhost || back.App != req.App || back.Stream != req.Stream)
    std::abort();
  return 0;
}
