#include "srs_presence.hpp"

#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"
#include "rules.hpp"
#include "settings.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <future>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace seatcap {

namespace {

using Clock = std::chrono::steady_clock;

struct SrsClient {
  std::string Id;
  std::string Vhost;  // the vhost's id, not its name
  std::string Url;    // "/app/stream", the hooks' stream_url
  std::string Type;   // rtmp-play, flv-play, hls-play, fmle-publish, ...
  bool Publish = false;
  double Alive = 0;  // seconds since it connected
  std::int64_t SendBytes = 0;
  static constexpr auto fields() {
    return std::make_tuple(platform::field("id", "Id", &SrsClient::Id),
                           platform::field("vhost", "Vhost", &SrsClient::Vhost),
                           platform::field("url", "Url", &SrsClient::Url),
                           platform::field("type", "Type", &SrsClient::Type),
                           platform::field("publish", "Publish", &SrsClient::Publish),
                           platform::field("alive", "Alive", &SrsClient::Alive),
                           platform::field("send_bytes", "SendBytes", &SrsClient::SendBytes));
  }
  static constexpr std::string_view listKey = "clients";
  static constexpr std::string_view typeName = "srs.Client";
};

struct SrsVhost {
  std::string Id;
  std::string Name;
  static constexpr std::string_view listKey = "vhosts";
  static constexpr auto fields() {
    return std::make_tuple(platform::field("id", "Id", &SrsVhost::Id),
                           platform::field("name", "Name", &SrsVhost::Name));
  }
  static constexpr std::string_view typeName = "srs.Vhost";
};

// SRS wraps each list in {"code":0,"<list>":[...]}; another code is a failure.
template <class T>
struct SrsList {
  std::int64_t Code = -1;
  std::string Server;   // kept across restarts of SRS
  std::string Service;  // new at every start of SRS
  std::optional<std::vector<T>> Items;
  static constexpr auto fields() {
    return std::make_tuple(platform::field("code", "Code", &SrsList::Code),
                           platform::field("server", "Server", &SrsList::Server),
                           platform::field("service", "Service", &SrsList::Service),
                           platform::field(T::listKey, "Items", &SrsList::Items));
  }
  static constexpr std::string_view typeName = "srs.List";
};

// SRS raises a smaller count to 10 and sets no upper bound; large pages keep
// the requests of a busy server few.
constexpr std::size_t kPageSize = 1000;
// More pages than any server holds clients for; a server that never stops
// giving full pages is answering nonsense.
constexpr std::size_t kMaxPages = 1000;

// GETs the reply at `url` into `body`; "" or why not.
std::string fetch(const std::string& url, Clock::time_point deadline,
                  std::chrono::milliseconds perRequest, std::string& body) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return "listing took too long";
  platform::http::ClientOptions o;
  o.timeout = std::min(left, perRequest);
  o.followRedirects = false;
  o.maxBody = kMaxSrsReply;
  auto r = platform::http::get(url, o);
  if (!r.error.empty()) return r.error;
  if (!r.bodyError.empty()) return r.bodyError;
  if (r.status != 200) return fmt::format("GET {}: status {}", url, r.status);
  body = std::move(r.body);
  return "";
}

// The seat of a key of Server::known.
Seat splitKey(std::string_view key) {
  auto nl = key.find('\n');
  return {std::string(key.substr(0, nl)), std::string(key.substr(nl + 1))};
}

template <class T>
std::string decodeList(std::string_view body, SrsList<T>& out) {
  if (auto err = platform::json::decodeText(body, out); !err.empty()) return err;
  if (out.Code != 0 || !out.Items) return fmt::format("code {}", out.Code);
  return "";
}

}  // namespace

std::string parseSrsVhosts(std::string_view body,
                           std::unordered_map<std::string, std::string>& names) {
  SrsList<SrsVhost> vhosts;
  if (auto err = decodeList(body, vhosts); !err.empty()) return err;
  for (const auto& v : *vhosts.Items) names[v.Id] = v.Name;
  return "";
}

std::string parseSrsClients(std::string_view body,
                            const std::unordered_map<std::string, std::string>& vhostNames,
                            bool mergeHls, SrsListing& out, std::size_t& listed) {
  SrsList<SrsClient> page;
  if (auto err = decodeList(body, page); !err.empty()) return err;
  listed = page.Items->size();
  out.server = page.Server;
  out.service = page.Service;
  for (const auto& c : *page.Items) {
    if (c.Publish) continue;
    auto name = vhostNames.find(c.Vhost);
    auto slash = c.Url.rfind('/');
    // A client of a vhost listed after our vhost request, or without a
    // stream, is left for the next tick.
    if (name == vhostNames.end() || c.Url.size() < 2 || c.Url[0] != '/' || slash == 0) continue;
    out.players.push_back(rules::seatOfListed(name->second, c.Url, c.Type, c.Id, mergeHls));
    out.alive.push_back(c.Alive);
    // SRS counts no bytes for an HLS session (send_bytes stays 0 however
    // much it serves): -1 says the figure is unknown.
    out.sent.push_back(c.Type == "hls-play" ? -1 : c.SendBytes);
    if (c.Type == "hls-play") out.hlsIds.push_back(c.Id);
  }
  return "";
}

SrsListing listPlayers(const std::string& base, bool mergeHls, Clock::time_point deadline,
                       std::chrono::milliseconds perRequest) {
  SrsListing out;
  std::string body;
  auto url = base + "/api/v1/vhosts/";
  if (auto err = fetch(url, deadline, perRequest, body); !err.empty()) {
    out.error = err;
    return out;
  }
  std::unordered_map<std::string, std::string> vhostName;
  if (auto err = parseSrsVhosts(body, vhostName); !err.empty()) {
    out.error = fmt::format("GET {}: {}", url, err);
    return out;
  }

  for (std::size_t start = 0, pages = 0;; ++pages) {
    if (pages == kMaxPages) {
      out.error = fmt::format("GET {}/api/v1/clients/: more than {} pages", base, kMaxPages);
      return out;
    }
    url = fmt::format("{}/api/v1/clients/?start={}&count={}", base, start, kPageSize);
    std::size_t listed = 0;
    SrsListing page;
    std::string err = fetch(url, deadline, perRequest, body);
    if (err.empty()) {
      err = parseSrsClients(body, vhostName, mergeHls, page, listed);
      if (!err.empty()) err = fmt::format("GET {}: {}", url, err);
    }
    if (!err.empty()) {
      out.error = err;
      return out;
    }
    // A restart between two pages would mix two servers' clients.
    if (start == 0) {
      out.server = page.server;
      out.service = page.service;
    }
    if (page.service != out.service) {
      out.error = fmt::format("GET {}/api/v1/clients/: SRS restarted during the listing", base);
      return out;
    }
    out.players.insert(out.players.end(), std::make_move_iterator(page.players.begin()),
                       std::make_move_iterator(page.players.end()));
    out.alive.insert(out.alive.end(), page.alive.begin(), page.alive.end());
    out.sent.insert(out.sent.end(), page.sent.begin(), page.sent.end());
    out.hlsIds.insert(out.hlsIds.end(), std::make_move_iterator(page.hlsIds.begin()),
                      std::make_move_iterator(page.hlsIds.end()));
    if (listed < kPageSize) return out;
    start += listed;
  }
}

SrsPresence::SrsPresence(std::vector<std::string> bases, bool mergeHls,
                         std::function<void(std::string_view)> log)
    : mergeHls_(mergeHls), log_(std::move(log)) {
  for (auto& b : bases) {
    servers_.emplace_back();
    servers_.back().base = std::move(b);
  }
}

std::vector<PresenceUpdate> SrsPresence::poll() {
  auto deadline = Clock::now() + perPoll;
  SteadyTime began = platform::clock::steadyNow();
  std::vector<std::future<SrsListing>> pending;
  for (const auto& s : servers_)
    // Either policy: when no thread can be had the listing runs here.
    pending.push_back(std::async(std::launch::async | std::launch::deferred, listPlayers, s.base,
                                 mergeHls_, deadline, perRequest));
  std::vector<PresenceUpdate> updates;
  auto now = Clock::now();
  SteadyTime clockNow = platform::clock::steadyNow();
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    Server& s = servers_[i];
    SrsListing listing = pending[i].get();
    PresenceUpdate u;
    u.server = s.base;
    u.began = began;
    if (!listing.error.empty()) {
      if (!s.bad && log_) log_(fmt::format("srs api unavailable ({}): {}", s.base, listing.error));
      {
        std::lock_guard lock(mu_);
        s.bad = true;
      }
      // Hooks still come while the API is away: the players it confirmed
      // last, and those its hooks admitted since, keep their places (an
      // on_stop still frees them) for a while.
      if (rules::holdThroughGap(s.goodAt, clockNow, holdConfirmed)) {
        u.renewOnly = true;
        for (const auto& [key, misses] : s.known) {
          if (misses != 0) continue;
          auto nl = key.find('\n');
          u.listed.push_back({key.substr(0, nl), key.substr(nl + 1)});
        }
        for (const auto& key : s.shadowed) u.listed.push_back(splitKey(key));
        std::lock_guard lock(admittedMu_);
        for (const auto& [seat, at] : s.admitted) u.listed.push_back(seat);
        updates.push_back(std::move(u));
      }
      continue;
    }
    if (s.bad && log_) log_(fmt::format("srs api available again ({})", s.base));
    {
      std::lock_guard lock(mu_);
      s.bad = false;
      s.lastGood = now;
    }
    s.goodAt = began;
    // A restarted SRS ended every player it had and sends no on_stop for
    // them: their places go at once.
    bool restarted = !s.service.empty() && listing.service != s.service;
    s.service = listing.service;
    // A player whose entry an HLS session took over plays on unlisted: it
    // is not dropped, and its place is renewed below. So is one a hook
    // admitted whose entry was taken before any listing showed it.
    std::unordered_set<std::string_view> hlsIds(listing.hlsIds.begin(), listing.hlsIds.end());
    auto shadow = [&](const std::string& key) {
      if (s.shadowed.size() >= kMaxShadowed) s.shadowed.erase(s.shadowed.begin());
      s.shadowed.insert(key);
    };
    {
      // What a hook admitted before the listing began, the listing has told.
      std::lock_guard lock(admittedMu_);
      std::erase_if(s.admitted, [&](const auto& a) {
        if (a.second >= began) return false;
        if (!restarted && rules::entryTakenByHls(a.first, hlsIds, mergeHls_))
          shadow(a.first.stream + '\n' + a.first.client);
        return true;
      });
      s.serverId = listing.server;  // noteAdmitted reads it
    }
    for (auto& [key, misses] : s.known) misses = restarted ? 2 : misses + 1;
    if (restarted) {
      for (const auto& key : s.shadowed) u.dropped.push_back(splitKey(key));
      s.shadowed.clear();
    }
    for (const auto& p : listing.players) {
      std::string key = p.stream + '\n' + p.client;
      s.shadowed.erase(key);
      s.known[key] = 0;
    }
    for (auto it = s.known.begin(); it != s.known.end();) {
      Seat seat = splitKey(it->first);
      if (restarted || it->second == 0 || !rules::entryTakenByHls(seat, hlsIds, mergeHls_)) {
        ++it;
        continue;
      }
      shadow(it->first);
      it = s.known.erase(it);
    }
    // A player missed once may have been skipped by SRS's paging; missed by
    // two listings in a row it is gone.
    for (auto it = s.known.begin(); it != s.known.end();) {
      if (it->second < 2) {
        ++it;
        continue;
      }
      auto nl = it->first.find('\n');
      u.dropped.push_back({it->first.substr(0, nl), it->first.substr(nl + 1)});
      it = s.known.erase(it);
    }
    u.listed = std::move(listing.players);
    u.alive = std::move(listing.alive);
    u.sent = std::move(listing.sent);
    updates.push_back(std::move(u));
    if (!s.shadowed.empty()) {
      PresenceUpdate held;
      held.server = s.base;
      held.began = began;
      held.renewOnly = true;
      for (const auto& key : s.shadowed) held.listed.push_back(splitKey(key));
      updates.push_back(std::move(held));
    }
  }
  return updates;
}

void SrsPresence::noteAdmitted(std::string_view server, const Seat& seat, SteadyTime now) {
  std::lock_guard lock(admittedMu_);
  // A hook names its server; before a listing has told which base that is,
  // or with a hook that names none, every server keeps it (a renewal only
  // renews a present client, so the others' copies change nothing).
  bool known = false;
  for (const auto& s : servers_) known = known || (!server.empty() && s.serverId == server);
  for (auto& s : servers_) {
    if (known && s.serverId != server) continue;
    if (s.admitted.size() >= kMaxAdmittedHeld) s.admitted.pop_front();
    s.admitted.emplace_back(seat, now);
  }
}

std::vector<Seat> SrsPresence::forgetService(std::string_view server, std::string_view service) {
  std::vector<Seat> out;
  for (auto& s : servers_) {
    if (s.serverId != server || s.service.empty() || s.service == service) continue;
    for (const auto& [key, misses] : s.known) out.push_back(splitKey(key));
    for (const auto& key : s.shadowed) out.push_back(splitKey(key));
    s.known.clear();
    s.shadowed.clear();
    s.service = std::string(service);
  }
  return out;
}

std::vector<std::string> SrsPresence::basesOf(std::string_view server) {
  std::lock_guard lock(admittedMu_);
  std::vector<std::string> named, all;
  for (const auto& s : servers_) {
    all.push_back(s.base);
    if (!server.empty() && s.serverId == server) named.push_back(s.base);
  }
  return named.empty() ? all : named;
}

std::vector<std::pair<std::string, std::string>> SrsPresence::serverIds() {
  std::lock_guard lock(admittedMu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : servers_)
    if (!s.serverId.empty()) out.emplace_back(s.base, s.serverId);
  return out;
}

platform::http::ClientResponse deleteSrsClient(const std::string& base, std::string_view client) {
  platform::http::ClientOptions o;
  o.timeout = std::chrono::milliseconds(2000);
  o.followRedirects = false;
  o.maxBody = 64u << 10;
  return platform::http::del(
      base + "/api/v1/clients/" + platform::url::percentEncode(rules::srsClientId(client)), o);
}

SrsEnd endSrsClient(const std::string& base, std::string_view client, std::string& error) {
  auto r = deleteSrsClient(base, client);
  if (!r.error.empty()) {
    error = r.error;
    return SrsEnd::failed;
  }
  if (r.status != 200) {
    error = fmt::format("status {}", r.status);
    return SrsEnd::failed;
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  const boost::json::value* code =
      !ec && v.is_object() ? v.as_object().if_contains("code") : nullptr;
  if (code && code->is_int64() && code->as_int64() == 0) return SrsEnd::ended;
  if (code && code->is_int64() && code->as_int64() == 2049) return SrsEnd::unknown;
  error = "unexpected reply";
  return SrsEnd::failed;
}

std::vector<SrsServerState> SrsPresence::states() const {
  std::lock_guard lock(mu_);
  std::vector<SrsServerState> out;
  for (const auto& s : servers_) out.push_back({s.base, !s.bad && s.lastGood, s.lastGood});
  return out;
}

}  // namespace seatcap
