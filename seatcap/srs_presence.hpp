#pragma once
// Presence from SRS: SRS calls on_play once per player session and never
// again, so the 20 s rule alone forgets viewers who are still watching. The
// client list of SRS's HTTP API tells who is still served; every expiry tick
// renews those, removes the ones SRS has dropped, and after a restart adopts
// the players it finds.

#include "store.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace seatcap {

struct SrsListing {
  std::string error;          ///< set when the server did not answer sensibly
  std::vector<Seat> players;  ///< publishers left out
};

/// Lists the players of the SRS server at `base` ("http://host:1985"): the
/// vhost names, then every page of /api/v1/clients/. Each request may take
/// `perRequest` at most, all of them together until `deadline`. A player's
/// stream key is made as its hooks make it: the vhost's name, the app and
/// stream of its url, ".m3u8" after the stream of an HLS player unless HLS
/// and RTMP viewers count together.
SrsListing listPlayers(const std::string& base, bool mergeHls,
                       std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds perRequest = std::chrono::milliseconds(2000));

/// The SRS servers of the configuration and what their last good listings
/// held. Used by the expiry task only.
class SrsPresence {
 public:
  SrsPresence(std::vector<std::string> bases, bool mergeHls,
              std::function<void(std::string_view)> log);

  /// Lists every server at once (no lock held) and returns one update per
  /// server that answered. A server that stops answering or answers nonsense
  /// is logged once, and once more when it comes back; the first good
  /// listing after start or after such a gap adopts.
  std::vector<PresenceUpdate> poll();

  /// Per-request time-out and time for a whole poll.
  std::chrono::milliseconds perRequest{2000};
  std::chrono::milliseconds perPoll{3900};

 private:
  struct Server {
    std::string base;
    bool bad = false;
    bool adopted = false;                  // a good listing was applied since start or the last gap
    std::unordered_set<std::string> last;  // stream "\n" client of its last good listing
  };
  std::vector<Server> servers_;
  bool mergeHls_;
  std::function<void(std::string_view)> log_;
};

}  // namespace seatcap
