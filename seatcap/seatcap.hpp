#pragma once
// seatcap: the start/stop callback service of the media server. It admits at
// most `maxClientsPerStream` distinct clients per stream, refuses the others
// with 403 and forgets a client whose last start lies more than 20 s back.
// This is the service that wires the store, the SRS presence, the
// configuration and the log to the HTTP routes.

#include "config.hpp"
#include "hook_request.hpp"
#include "log.hpp"
#include "memory_store.hpp"
#include "platform/http_server.hpp"
#include "redis_store.hpp"
#include "settings.hpp"
#include "srs_presence.hpp"
#include "store.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace seatcap {

/// Period of the expiry task; its first pass comes one period after start.
inline constexpr std::chrono::seconds kExpiryPeriod{5};

/// Route "/api/v1/on_start": expiry pass, then repeat, admit or refuse.
void onStartHandler(const platform::http::Request& req, platform::http::Response& res);
/// Route "/api/v1/on_stop": frees the client's place; always 200 unless the
/// body is invalid.
void onStopHandler(const platform::http::Request& req, platform::http::Response& res);

/// The routes as the server serves them: the same judgement, answered when
/// the store has judged, without holding the event loop meanwhile.
void onStartAsync(const platform::http::Request& req, platform::http::Replier reply);
void onStopAsync(const platform::http::Request& req, platform::http::Replier reply);

/// 200, application/json, exactly {"code":0,"msg":"ok"}.
void writeOK(platform::http::Response& res);

/// One expiry pass at `now` over the store in force.
void expireAt(SteadyTime now);

/// What the expiry task does every kExpiryPeriod: list the players of the
/// SRS servers (when set) and renew, drop or adopt them in the store, then
/// the expiry pass.
void tick();

/// Puts settings in force: the store (in memory, or Redis when set) and the
/// SRS servers to list; the cap is the configuration's. Called before serving.
/// "" or why the store cannot serve; then nothing is changed.
std::string applySettings(const Settings& s);

/// Clients present on all streams, and streams with a client, in the store
/// in force.
std::pair<std::size_t, std::size_t> presence();

/// What a scrape shows of the streams: totals, the streams over `cap`, and
/// the `busiest` streams with most clients. The shared store's figures are
/// those of the last tick, so a scrape never waits on Redis.
struct StreamCounts {
  std::size_t clients = 0;
  std::size_t streams = 0;
  std::size_t overCap = 0;
  std::vector<std::pair<std::string, std::size_t>> busiest;
};
StreamCounts streamCounts(std::size_t busiest, std::int64_t cap);
/// Viewers at their cap, with token_param set and a store that can tell.
std::optional<std::size_t> viewersAtCap();

/// The store in force.
std::shared_ptr<AdmissionStore> currentStore();

/// The API address of every SRS server listed for presence; none without
/// srs_api.
std::vector<std::string> srsBases();

/// Whether this process lately admitted the client of `cidKey` while the
/// store could not be reached (redis_fail_open); the last 10,000 such.
bool admittedFailOpen(const std::string& cidKey);

/// Whether the store in force can be reached (the in-memory one always).
bool storeUp();

/// The Redis primary in use and its moves, when the sentinels are asked.
std::optional<RedisStore::Primary> redisPrimary();

/// The SRS servers listed for presence, as a scrape shows them.
std::vector<SrsServerState> srsStates();

/// Reads the configuration file again (on SIGHUP) and puts a sound one in
/// force with one line naming what changed: the settings are swapped once,
/// and each changed key's steps run (the cap, a new store, a new SRS
/// listing). The table is kept. `listen` waits for a restart. A wrong file
/// is refused, the settings kept.
void reload();

/// Starts the task that runs tick() every kExpiryPeriod, for the life of the
/// process; false when no thread could be had.
bool startExpiryTask();

/// Starts the threads that work for the event loops (the Redis lanes, the
/// relisting and kick workers), once for the process; false when not all
/// could be had. Before serving.
bool startWorkers();

/// Registers the callback routes, /metrics and the viewer API on `server`.
void registerRoutes(platform::http::Server& server);

/// The process entry: configuration (a wrong setting ends it), routes, the
/// listening socket on the `listen` address (":8085"), one SRS listing when
/// `srs_api` is set, the expiry task, serving. Returns the exit status once
/// serving has failed.
int run();

/// Puts the default settings and an empty in-memory table in force and sets
/// the cap.
void resetForTest(std::int64_t maxClientsPerStream);

}  // namespace seatcap
