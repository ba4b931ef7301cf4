#pragma once
// seatcap: the start/stop callback service of the media server. It admits at
// most `maxClientsPerStream` distinct clients per stream, refuses the others
// with 403 and forgets a client whose last start lies more than 20 s back.

#include "hook_request.hpp"
#include "platform/http_server.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace seatcap {

using SteadyTime = std::chrono::steady_clock::time_point;

/// How long a client stays present after its last start.
inline constexpr std::chrono::seconds kClientTTL{20};
/// Period of the expiry task; its first pass comes one period after start.
inline constexpr std::chrono::seconds kExpiryPeriod{5};

/// Vhost "/" App "/" Stream, nothing escaped.
std::string streamKey(const HookRequest& req);
/// Stream key "|" client id.
std::string makeCidKey(std::string_view streamKey, std::string_view clientID);

/// Route "/api/v1/on_start": expiry pass, then repeat, admit or refuse.
void onStartHandler(const platform::http::Request& req, platform::http::Response& res);
/// Route "/api/v1/on_stop": frees the client's place; always 200 unless the
/// body is invalid.
void onStopHandler(const platform::http::Request& req, platform::http::Response& res);

/// 200, application/json, exactly {"code":0,"msg":"ok"}.
void writeOK(platform::http::Response& res);

/// One expiry pass at `now` under the table lock (what the expiry task runs).
void expireAt(SteadyTime now);

/// Reads the cap from the YAML file named by SEATCAP_CONFIG, else
/// "config.yaml"; never fails, logs what it decided.
void loadConfig();

/// The cap in force.
std::int64_t maxClients();

/// Clients present on all streams, and streams with a client, under the
/// table lock.
std::pair<std::size_t, std::size_t> presence();

/// Starts the task that runs an expiry pass every kExpiryPeriod, for the life
/// of the process.
void startExpiryTask();

/// Registers both callback routes on `server`.
void registerRoutes(platform::http::Server& server);

/// The process entry: configuration, expiry task, routes, serving on ":8085".
/// Returns the exit status once serving has failed.
int run();

/// Writes one line to standard error headed by the local "YYYY/MM/DD HH:MM:SS ";
/// a line feed is added unless `text` ends with one.
void logPrint(std::string_view text);

// ---- for tests ----

/// Every present client: stream key to client ids.
std::map<std::string, std::set<std::string>> snapshotForTest();
/// Client keys that hold a last-seen time.
std::set<std::string> lastSeenKeysForTest();
/// Empties both tables and sets the cap.
void resetForTest(std::int64_t maxClientsPerStream);
/// Receives every log line (head included) instead of standard error; an
/// empty function restores standard error.
void setLogSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace seatcap
