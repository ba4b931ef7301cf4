#include "viewer_api.hpp"

#include "config.hpp"
#include "platform/logsafe.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "seatcap.hpp"
#include "settings.hpp"
#include "srs_presence.hpp"
#include "workers.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace seatcap {
namespace {

namespace http = platform::http;
namespace json = boost::json;

// The answers that read the store or reach SRS: two threads, and a short
// queue, so a flood of API calls is told 503 rather than piling up.
Workers& apiWork = *new Workers(2, 64);

// The API answers only a caller carrying api_token; without the setting it
// is not there at all.
bool apiAllowed(const http::Request& req, http::Response& res) {
  std::string want = settings()->ApiToken;
  if (want.empty()) {
    http::writeNotFound(res);
    return false;
  }
  std::string_view given = req[http::bhttp::field::authorization];
  constexpr std::string_view kBearer = "Bearer ";
  bool bearer = given.size() > kBearer.size() && given.substr(0, kBearer.size()) == kBearer;
  if (bearer && platform::text::secretEquals(given.substr(kBearer.size()), want)) return true;
  http::writeError(res, http::bhttp::status::unauthorized, "unauthorized");
  res.set(http::bhttp::field::www_authenticate, "Bearer");
  return false;
}

bool methodAllowed(const http::Request& req, http::Response& res, bool del) {
  auto m = req.method();
  if (del ? m == http::bhttp::verb::delete_
          : (m == http::bhttp::verb::get || m == http::bhttp::verb::head))
    return true;
  http::writeError(res, http::bhttp::status::method_not_allowed, "method not allowed");
  res.set(http::bhttp::field::allow, del ? "DELETE" : "GET, HEAD");
  return false;
}

void writeJson(http::Response& res, const json::value& v) {
  res.result(http::bhttp::status::ok);
  res.set(http::bhttp::field::content_type, "application/json");
  res.body() = json::serialize(v);
}

// What follows `prefix` in the request's path, percent-decoded; false when
// nothing does or an escape is malformed.
bool nameBelow(const http::Request& req, std::string_view prefix, std::string& out) {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return false;
  return platform::url::percentDecode(path.substr(prefix.size()), out) && !out.empty();
}

std::string utcText(std::int64_t unixMs) {
  std::time_t t = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

json::object clientJson(const ClientView& c, bool withStream) {
  json::object o;
  if (withStream) o["stream"] = c.stream;
  o["id"] = c.client;
  o["server"] = c.server;
  o["since"] = c.joinedMs > 0 ? json::value(utcText(c.joinedMs)) : json::value(nullptr);
  // A client a listing put back in after this process let it in while the
  // store was away got its place by the fail-open rule.
  o["admitted"] = !c.listed                                          ? "hook"
                  : admittedFailOpen(makeCidKey(c.stream, c.client)) ? "fail-open"
                                                                     : "listing";
  if (!c.viewer.empty()) o["viewer"] = tokenShown(c.viewer);
  return o;
}

void sortByJoin(std::vector<ClientView>& clients) {
  std::sort(clients.begin(), clients.end(), [](const ClientView& a, const ClientView& b) {
    return a.joinedMs != b.joinedMs ? a.joinedMs < b.joinedMs : a.client < b.client;
  });
}

// Runs `work` on the API's threads and sends what it made; 503 when they
// are all busy.
void answerLater(http::Replier reply, std::function<void(http::Response&)> work) {
  bool queued = apiWork.post([reply, work = std::move(work)] {
    http::Response res = reply.response();
    work(res);
    reply.send(std::move(res));
  });
  if (queued) return;
  http::Response res = reply.response();
  http::writeError(res, http::bhttp::status::service_unavailable, "busy");
  reply.send(std::move(res));
}

void writeStoreAway(http::Response& res) {
  http::writeError(res, http::bhttp::status::service_unavailable, "store unavailable");
}

// Every stream with a client, the busiest first: as the scrape sees them,
// so that with Redis the answer is the last tick's and never waits on it.
void streamsHandler(const http::Request& req, http::Response& res) {
  if (!apiAllowed(req, res) || !methodAllowed(req, res, false)) return;
  std::int64_t cap = maxClients();
  auto counts = streamCounts(SIZE_MAX, cap);
  json::array streams;
  for (const auto& [stream, n] : counts.busiest)
    streams.push_back(json::object{{"stream", stream},
                                   {"clients", n},
                                   {"cap", cap},
                                   {"over", static_cast<std::int64_t>(n) > cap}});
  writeJson(res, json::object{{"streams", std::move(streams)},
                              {"clients", counts.clients},
                              {"over_cap", counts.overCap}});
}

constexpr std::string_view kStreamPrefix = "/api/v1/streams/";
constexpr std::string_view kViewerPrefix = "/api/v1/viewers/";
constexpr std::string_view kClientPrefix = "/api/v1/clients/";

// One stream's clients, the first to join first.
void streamHandler(const http::Request& req, http::Replier reply) {
  http::Response res = reply.response();
  std::string stream;
  if (!apiAllowed(req, res) || !methodAllowed(req, res, false)) return reply.send(std::move(res));
  if (!nameBelow(req, kStreamPrefix, stream)) {
    http::writeNotFound(res);
    return reply.send(std::move(res));
  }
  answerLater(std::move(reply), [stream = std::move(stream)](http::Response& res) {
    auto clients = currentStore()->clientsOf(stream);
    if (!clients) return writeStoreAway(res);
    sortByJoin(*clients);
    std::int64_t cap = maxClients();
    json::array list;
    for (const auto& c : *clients) list.push_back(clientJson(c, false));
    writeJson(res, json::object{{"stream", stream},
                                {"cap", cap},
                                {"over", static_cast<std::int64_t>(clients->size()) > cap},
                                {"clients", std::move(list)}});
  });
}

// One viewer's sessions, named by the token its player passes: the token
// is hashed at once, as a start hashes it, and goes nowhere else.
void viewerHandler(const http::Request& req, http::Replier reply) {
  http::Response res = reply.response();
  std::string token;
  if (!apiAllowed(req, res) || !methodAllowed(req, res, false)) return reply.send(std::move(res));
  auto held = settings();
  if (held->TokenParam.empty()) {
    http::writeError(res, http::bhttp::status::not_found,
                     "viewers are not counted: no token_param");
    return reply.send(std::move(res));
  }
  if (!nameBelow(req, kViewerPrefix, token)) {
    http::writeNotFound(res);
    return reply.send(std::move(res));
  }
  std::int64_t cap = held->MaxClientsPerToken;
  answerLater(std::move(reply), [id = tokenId(token), cap](http::Response& res) {
    auto sessions = currentStore()->sessionsOf(id);
    if (!sessions) return writeStoreAway(res);
    sortByJoin(*sessions);
    json::array list;
    for (const auto& c : *sessions) list.push_back(clientJson(c, true));
    writeJson(
        res, json::object{{"viewer", tokenShown(id)}, {"cap", cap}, {"sessions", std::move(list)}});
  });
}

// Ends a client on whichever SRS server serves it. Its place goes with the
// on_stop SRS sends as it closes the connection, or with the listings that
// no longer show it.
void clientHandler(const http::Request& req, http::Replier reply) {
  http::Response res = reply.response();
  std::string client;
  if (!apiAllowed(req, res) || !methodAllowed(req, res, true)) return reply.send(std::move(res));
  if (!nameBelow(req, kClientPrefix, client)) {
    http::writeNotFound(res);
    return reply.send(std::move(res));
  }
  auto bases = srsBases();
  if (bases.empty()) {
    http::writeError(res, http::bhttp::status::conflict, "no srs_api to end clients through");
    return reply.send(std::move(res));
  }
  answerLater(std::move(reply), [client = std::move(client),
                                 bases = std::move(bases)](http::Response& res) {
    std::string errors;
    for (const auto& base : bases) {
      std::string error;
      switch (endSrsClient(base, client, error)) {
        case SrsEnd::ended:
          logPrint(fmt::format("srs client ended: server={} client={} why=viewer api",
                               platform::logsafe::safe(base), platform::logsafe::safe(client)));
          return writeJson(res, json::object{{"id", client}, {"server", base}, {"ended", true}});
        case SrsEnd::unknown:
          break;
        case SrsEnd::failed:
          errors += fmt::format("{}{}: {}", errors.empty() ? "" : "; ", base, error);
          break;
      }
    }
    if (errors.empty())
      return http::writeError(res, http::bhttp::status::not_found, "no SRS server serves it");
    http::writeError(res, http::bhttp::status::bad_gateway, "not ended: " + errors);
  });
}

}  // namespace

void registerViewerApi(http::Server& server) {
  server.handle("/api/v1/streams", streamsHandler);
  server.handleAsyncBelow(std::string(kStreamPrefix), streamHandler);
  server.handleAsyncBelow(std::string(kViewerPrefix), viewerHandler);
  server.handleAsyncBelow(std::string(kClientPrefix), clientHandler);
}

bool startViewerApi() {
  return apiWork.start();
}

}  // namespace seatcap
