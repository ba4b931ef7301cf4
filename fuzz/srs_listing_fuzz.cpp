// Replies of SRS's HTTP API: the vhost list and a page of the client list.
// One input is read as both, its vhosts naming its clients' vhosts, so that
// the stream keys are made from whatever the two lists hold.

#include "srs_presence.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::unordered_map<std::string, std::string> names;
  seatcap::parseSrsVhosts(body, names);
  for (bool mergeHls : {false, true}) {
    seatcap::SrsListing page;
    std::size_t listed = 0;
    if (!seatcap::parseSrsClients(body, names, mergeHls, page, listed).empty()) return 0;
    if (page.players.size() > listed || page.alive.size() != page.players.size() ||
        page.hlsIds.size() > page.players.size())
      std::abort();
  }
  return 0;
}
