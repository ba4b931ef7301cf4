#pragma once
// The admission store: where the present clients of every stream are kept
// and judged. In memory for one process (the default), or in Redis so that
// several processes behind several SRS servers share one cap per stream.

#include "hook_request.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace seatcap {

using SteadyTime = std::chrono::steady_clock::time_point;

/// How long a client stays present after its last start.
inline constexpr std::chrono::seconds kClientTTL{20};

/// One client on one stream.
struct Seat {
  Seat() = default;
  Seat(std::string stream, std::string client, std::string token = {}, std::int64_t tokenCap = 0)
      : stream(std::move(stream)),
        client(std::move(client)),
        token(std::move(token)),
        tokenCap(tokenCap) {}

  std::string stream;  ///< the stream key, vhost/app/stream
  std::string client;  ///< the client id
  /// The viewer the start named (tokenId of its token), empty for none;
  /// only a start reads it.
  std::string token;
  /// Sessions that viewer may hold at once over all streams; 0: no cap.
  std::int64_t tokenCap = 0;
  /// Over the viewer's cap, its oldest session gives way rather than this
  /// start being refused.
  bool endOldest = false;
  /// The SRS server (its server_id) the start came from, kept with the
  /// client for the viewer API and for ending a viewer's session there;
  /// empty when neither viewers nor the API are on, and nothing is kept.
  std::string server;
};

/// The name a viewer's token is kept and logged under: 15 hex digits, the
/// low 60 bits of its 64-bit FNV-1a hash, so the token itself is in no
/// table, key or line.
std::string tokenId(std::string_view token);
/// What a line shows of a viewer: the first 8 digits of its id.
std::string_view tokenShown(std::string_view id);

/// One present client as the viewer API shows it.
struct ClientView {
  std::string stream;
  std::string client;
  /// The server_id of the SRS server whose hook admitted it, else the SRS
  /// API that listed it; empty when neither is known.
  std::string server;
  std::int64_t joinedMs = 0;  ///< Unix ms when it joined, as SRS or its hook tells
  bool listed = false;        ///< put in by a listing of SRS, not by its hook
  std::string viewer;         ///< the id of the viewer its start named, or empty
};

enum class Verdict { Admitted, Repeated, Refused, Unavailable };

/// What a start decided; `count` is what its log line shows: the size after
/// the addition (Admitted), the size (Repeated), the current size (Refused).
struct StartResult {
  Verdict verdict = Verdict::Unavailable;
  std::int64_t count = 0;
  /// Unavailable because the store lost what it held (a Redis restarted
  /// empty): SRS must be listed again before anyone is judged.
  bool lost = false;
  /// Refused by the viewer's cap, not the stream's; `count` is then the
  /// sessions the viewer holds.
  bool byToken = false;
  /// The viewer's oldest session, taken out of the store to make room for
  /// this one, with its SRS server: the caller ends it there.
  std::optional<Seat> ended = std::nullopt;
};

struct StopResult {
  bool removed = false;      ///< the client was present and is gone
  std::int64_t count = 0;    ///< the stream's size after the removal
  bool unavailable = false;  ///< the store could not be reached
};

/// What one SRS server lists, ready for the store: players it serves, each
/// of which is present afterwards whatever the cap (SRS serves it already),
/// and players it listed before that two listings in a row have missed.
/// A listed player the store did not hold is adopted: it counts, but no hook
/// admitted it, so its own start is judged against the others as a
/// newcomer's, and it is the first to go when the stream is over its cap.
struct PresenceUpdate {
  std::string server;  ///< the SRS API it came from
  std::vector<Seat> listed;
  std::vector<double> alive;       ///< seconds since each listed player connected
  std::vector<std::int64_t> sent;  ///< bytes SRS sent each listed player
  SteadyTime began{};              ///< when the listing began
  std::vector<Seat> dropped;
  /// Only renew the listed ones that are present, adopt none: the places
  /// the last good listing confirmed, held while SRS's API does not answer.
  bool renewOnly = false;
  /// The server of a client this update puts in is kept as `server`.
  bool keepServer = false;
  /// When above 0, a stream over this cap is brought back to it by ending
  /// its newest players by SRS's join time (rules::chooseKicks).
  std::int64_t kickAbove = 0;
  /// Players ended at most for this update; the others over the cap stay,
  /// adopted, for the next listing to end.
  std::size_t kickMax = SIZE_MAX;
};

struct RefreshResult {
  std::size_t refreshed = 0;  ///< present clients whose time was renewed
  std::size_t adopted = 0;    ///< listed clients the store did not hold
  std::size_t removed = 0;
  bool unavailable = false;
  std::chrono::nanoseconds lockHeld{0};  ///< how long the table lock was held
  /// Players to end on their server, already removed from the store, with
  /// their stream's size before.
  std::vector<std::pair<Seat, std::int64_t>> kicked;
};

/// The store behind the two callbacks and the expiry task. Every operation
/// may be called from any thread.
class AdmissionStore {
 public:
  virtual ~AdmissionStore() = default;
  /// Expires the stream's idle clients, then repeats, admits or refuses the
  /// client against `cap`, and logs the decision.
  virtual StartResult start(const Seat& seat, std::int64_t cap, SteadyTime now) = 0;
  /// Frees the client's place and logs it when it was present.
  virtual StopResult stop(const Seat& seat) = 0;
  /// Forgets every client whose last start or listing lies more than 20 s back.
  virtual void expire(SteadyTime now) = 0;
  /// Removes the dropped clients, renews the listed ones that are present
  /// and adopts the listed ones it does not hold.
  virtual RefreshResult refresh(const PresenceUpdate& update, SteadyTime now) = 0;
  /// Present clients on all streams, and streams with a client; zeros when
  /// the store cannot be reached.
  virtual std::pair<std::size_t, std::size_t> presence() = 0;
  /// Marks the data as counted, before a listing of SRS; true when the mark
  /// was gone, that is the store lost its data since the last one.
  virtual bool markCounted() { return false; }

  /// start() and stop() for a caller that must not wait: the result goes
  /// to `done`, at once from a store that answers from memory, later and
  /// from a thread of the store's own from one that waits on a peer. Calls
  /// made on one thread are answered in the order it made them.
  virtual void startAsync(const Seat& seat, std::int64_t cap, SteadyTime now,
                          std::function<void(StartResult)> done) {
    done(start(seat, cap, now));
  }
  virtual void stopAsync(const Seat& seat, std::function<void(StopResult)> done) {
    done(stop(seat));
  }

  /// The size of every stream with a client, in no order; empty when the
  /// store cannot be reached.
  virtual std::vector<std::pair<std::string, std::size_t>> streamSizes() = 0;
  /// Viewers holding `cap` sessions or more, when the store can tell
  /// without waiting on a peer.
  virtual std::optional<std::size_t> viewersAtCap(std::int64_t) { return std::nullopt; }
  /// The present clients of `stream`, or of the viewer whose id is
  /// `viewer`, with what the store keeps of them; none when the store
  /// cannot be reached. May wait on the peer: never called on a loop.
  virtual std::optional<std::vector<ClientView>> clientsOf(std::string_view stream) = 0;
  virtual std::optional<std::vector<ClientView>> sessionsOf(std::string_view viewer) = 0;
  /// Asks whichever process lists the SRS server `server` (its server_id)
  /// to end `seat` there: a viewer's session on another edge. False when
  /// the store cannot carry the ask (one process alone lists every server
  /// it knows) or it did not go through.
  virtual bool askEnd(std::string_view /*server*/, const Seat& /*seat*/) { return false; }
  /// The seats other processes asked this one to end on `server`, at most
  /// `max`, taken so that no other takes them too.
  virtual std::vector<Seat> takeEnds(std::string_view /*server*/, std::size_t /*max*/) {
    return {};
  }
};

/// Vhost "/" App "/" Stream, nothing escaped.
std::string streamKey(const HookRequest& req);
/// Stream key "|" client id.
std::string makeCidKey(std::string_view streamKey, std::string_view clientID);

/// Appends the decision line of a start, as the service logs it (line feed
/// included; outside text escaped). `cap` is the viewer's for a start the
/// viewer's cap refused.
void appendStartLine(std::string& out, const Seat& seat, const StartResult& r, std::int64_t cap);
/// The part of a start's line that names the client ("stream=… client=… ",
/// escaped), so that it can be made before the table lock is taken.
std::string startLineNames(const Seat& seat);
/// Appends the decision line of a start from its names.
void appendStartLine(std::string& out, std::string_view names, const StartResult& r,
                     std::int64_t cap);
/// Appends the line of a stop that removed a present client.
void appendStopLine(std::string& out, const Seat& seat, std::int64_t count);

}  // namespace seatcap
