#pragma once
// Presence from SRS: SRS calls on_play once per player session and never
// again, so the 20 s rule alone forgets viewers who are still watching. The
// client list of SRS's HTTP API tells who is still served; every listing
// makes the table follow it: each listed player is present (renewed, or
// adopted when the table lost it to a restart, a Redis outage or an API
// gap), and a player is dropped once two listings in a row miss it (SRS
// pages by offset, so one listing can skip a present client).

#include "platform/http_client.hpp"
#include "store.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace seatcap {

struct SrsListing {
  std::string error;                ///< set when the server did not answer sensibly
  std::vector<Seat> players;        ///< publishers left out
  std::vector<double> alive;        ///< each player's seconds since it connected
  std::vector<std::int64_t> sent;   ///< each player's bytes sent
  std::vector<std::string> hlsIds;  ///< the ids of the HLS sessions among them
  std::string server;               ///< SRS's "server": the hooks' server_id
  std::string service;              ///< SRS's "service": the hooks' service_id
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

/// One reply of SRS's vhost list (`/api/v1/vhosts/`): each vhost's name by
/// its id into `names`. "" or why the reply is not a list.
std::string parseSrsVhosts(std::string_view body,
                           std::unordered_map<std::string, std::string>& names);

/// One page of SRS's client list (`/api/v1/clients/`): its players, keyed as
/// listPlayers() keys them, and their ages appended to `page`, whose server
/// and service are the page's; the number of clients the page held
/// (publishers included) in `listed`. "" or why the reply is not a list.
std::string parseSrsClients(std::string_view body,
                            const std::unordered_map<std::string, std::string>& vhostNames,
                            bool mergeHls, SrsListing& page, std::size_t& listed);

/// A larger reply of SRS's API is refused: no server holds that many
/// clients, and reading it would only grow the process.
inline constexpr std::size_t kMaxSrsReply = 16u << 20;

/// `DELETE /api/v1/clients/<id>` of `client` on the SRS server at `base`,
/// within 2 s; the id is percent-encoded, so it names a client and nothing
/// else of the API.
platform::http::ClientResponse deleteSrsClient(const std::string& base, std::string_view client);

/// What that DELETE did: SRS answers 200 whether or not it knew the
/// client, and its code tells.
enum class SrsEnd { ended, unknown, failed };
/// Ends `client`; `error` says why when it failed.
SrsEnd endSrsClient(const std::string& base, std::string_view client, std::string& error);

/// What a scrape shows of one SRS server.
struct SrsServerState {
  std::string base;
  bool up = false;  ///< its last listing was good
  /// When its last good listing was taken; none yet when unset.
  std::optional<std::chrono::steady_clock::time_point> lastGood;
};

/// The SRS servers of the configuration and what their listings held.
/// poll() is called by one task at a time; states() from anywhere.
class SrsPresence {
 public:
  SrsPresence(std::vector<std::string> bases, bool mergeHls,
              std::function<void(std::string_view)> log);

  /// Lists every server at once (no lock held) and returns one update per
  /// server that answered. A server that stops answering or answers nonsense
  /// is logged once, and once more when it comes back.
  std::vector<PresenceUpdate> poll();

  std::vector<SrsServerState> states() const;

  /// A hook showed `service` for the SRS server `server`: when a listing
  /// knew it under another, SRS restarted and ended its players, so their
  /// places are returned to be freed. Called by the task that polls.
  std::vector<Seat> forgetService(std::string_view server, std::string_view service);

  /// A hook of the SRS server `server` admitted `seat`: while that server's
  /// API is away the place is held as the listed ones are, until a listing
  /// tells. Called by the callbacks.
  void noteAdmitted(std::string_view server, const Seat& seat, SteadyTime now);
  /// The API bases of the SRS server whose hooks name it `server`; every
  /// base while no listing has told which that is.
  std::vector<std::string> basesOf(std::string_view server);
  /// Each server's API base and the server_id its last good listing told,
  /// for the servers whose id is known.
  std::vector<std::pair<std::string, std::string>> serverIds();
  /// The most admissions held per server between two good listings.
  static constexpr std::size_t kMaxAdmittedHeld = 100000;

  /// How long the places the last good listing confirmed, and those its
  /// hooks admitted since, are held while the API does not answer. Past it,
  /// the 20-s rule applies again.
  std::chrono::seconds holdConfirmed{300};

  /// Per-request time-out and time for a whole poll.
  std::chrono::milliseconds perRequest{2000};
  std::chrono::milliseconds perPoll{3900};

 private:
  struct Server {
    std::string base;
    bool bad = false;
    std::string serverId;  // as its last good listing said
    std::string service;
    std::optional<std::chrono::steady_clock::time_point> lastGood;
    // When its last good listing began, on the service's clock.
    std::optional<SteadyTime> goodAt;
    // Admitted by its hooks since that listing began (under admittedMu_).
    std::deque<std::pair<Seat, SteadyTime>> admitted;
    // Stream "\n" client of every player it listed, and how many good
    // listings in a row have missed it since.
    std::unordered_map<std::string, int> known;
    // Players whose list entry an HLS session bearing their id took over
    // (SRS keeps one entry per id): renewed, never adopted, until SRS
    // restarts; their on_stop still frees them.
    std::unordered_set<std::string> shadowed;
  };
  /// The most such players kept per server.
  static constexpr std::size_t kMaxShadowed = 10000;
  mutable std::mutex mu_;  // the servers' up and lastGood, for states()
  std::mutex admittedMu_;
  std::vector<Server> servers_;
  bool mergeHls_;
  std::function<void(std::string_view)> log_;
};

}  // namespace seatcap
