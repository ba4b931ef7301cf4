#include "srs_presence.hpp"

#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "settings.hpp"

#include <fmt/format.h>

#include <future>
#include <optional>
#include <unordered_map>

namespace seatcap {

namespace {

using Clock = std::chrono::steady_clock;

struct SrsClient {
  std::string Id;
  std::string Vhost;  // the vhost's id, not its name
  std::string Url;    // "/app/stream", the hooks' stream_url
  std::string Type;   // rtmp-play, flv-play, hls-play, fmle-publish, ...
  bool Publish = false;
  static constexpr auto fields() {
    return std::make_tuple(platform::field("id", "Id", &SrsClient::Id),
                           platform::field("vhost", "Vhost", &SrsClient::Vhost),
                           platform::field("url", "Url", &SrsClient::Url),
                           platform::field("type", "Type", &SrsClient::Type),
                           platform::field("publish", "Publish", &SrsClient::Publish));
  }
  static constexpr std::string_view typeName = "srs.Client";
};

struct SrsClients {
  std::int64_t Code = -1;
  std::optional<std::vector<SrsClient>> Clients;
  static constexpr auto fields() {
    return std::make_tuple(platform::field("code", "Code", &SrsClients::Code),
                           platform::field("clients", "Clients", &SrsClients::Clients));
  }
  static constexpr std::string_view typeName = "srs.Clients";
};

struct SrsVhost {
  std::string Id;
  std::string Name;
  static constexpr auto fields() {
    return std::make_tuple(platform::field("id", "Id", &SrsVhost::Id),
                           platform::field("name", "Name", &SrsVhost::Name));
  }
  static constexpr std::string_view typeName = "srs.Vhost";
};

struct SrsVhosts {
  std::int64_t Code = -1;
  std::optional<std::vector<SrsVhost>> Vhosts;
  static constexpr auto fields() {
    return std::make_tuple(platform::field("code", "Code", &SrsVhosts::Code),
                           platform::field("vhosts", "Vhosts", &SrsVhosts::Vhosts));
  }
  static constexpr std::string_view typeName = "srs.Vhosts";
};

// SRS raises a smaller count to 10 and sets no upper bound; large pages keep
// the requests of a busy server few.
constexpr std::size_t kPageSize = 1000;
// More pages than any server holds clients for; a server that never stops
// giving full pages is answering nonsense.
constexpr std::size_t kMaxPages = 1000;

// GETs `url` and decodes its JSON; "" or why not.
template <class T>
std::string fetch(const std::string& url, Clock::time_point deadline,
                  std::chrono::milliseconds perRequest, T& out) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return "listing took too long";
  platform::http::ClientOptions o;
  o.timeout = std::min(left, perRequest);
  o.followRedirects = false;
  o.maxBody = 64u << 20;
  auto r = platform::http::get(url, o);
  if (!r.error.empty()) return r.error;
  if (!r.bodyError.empty()) return r.bodyError;
  if (r.status != 200) return fmt::format("GET {}: status {}", url, r.status);
  if (auto err = platform::json::decodeText(r.body, out); !err.empty())
    return fmt::format("GET {}: {}", url, err);
  return "";
}

}  // namespace

SrsListing listPlayers(const std::string& base, bool mergeHls, Clock::time_point deadline,
                       std::chrono::milliseconds perRequest) {
  SrsListing out;
  SrsVhosts vhosts;
  std::string url = base + "/api/v1/vhosts/";
  if (auto err = fetch(url, deadline, perRequest, vhosts); !err.empty()) {
    out.error = err;
    return out;
  }
  if (vhosts.Code != 0 || !vhosts.Vhosts) {
    out.error = fmt::format("GET {}: code {}", url, vhosts.Code);
    return out;
  }
  std::unordered_map<std::string, std::string> vhostName;
  for (const auto& v : *vhosts.Vhosts) vhostName[v.Id] = v.Name;

  for (std::size_t start = 0, pages = 0;; ++pages) {
    if (pages == kMaxPages) {
      out.error = fmt::format("GET {}/api/v1/clients/: more than {} pages", base, kMaxPages);
      return out;
    }
    SrsClients page;
    url = fmt::format("{}/api/v1/clients/?start={}&count={}", base, start, kPageSize);
    if (auto err = fetch(url, deadline, perRequest, page); !err.empty()) {
      out.error = err;
      return out;
    }
    if (page.Code != 0 || !page.Clients) {
      out.error = fmt::format("GET {}: code {}", url, page.Code);
      return out;
    }
    for (const auto& c : *page.Clients) {
      if (c.Publish) continue;
      auto name = vhostName.find(c.Vhost);
      auto slash = c.Url.rfind('/');
      // A client of a vhost listed after our vhost request, or without a
      // stream, is left for the next tick.
      if (name == vhostName.end() || c.Url.size() < 2 || c.Url[0] != '/' || slash == 0) continue;
      std::string stream = c.Url.substr(slash + 1);
      if (c.Type == "hls-play") stream += ".m3u8";
      out.players.push_back(
          {fmt::format("{}/{}/{}", name->second, std::string_view(c.Url).substr(1, slash - 1),
                       mergedStreamName(stream, mergeHls)),
           c.Id});
    }
    if (page.Clients->size() < kPageSize) return out;
    start += page.Clients->size();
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
  std::vector<std::future<SrsListing>> pending;
  for (const auto& s : servers_)
    // Either policy: when no thread can be had the listing runs here.
    pending.push_back(std::async(std::launch::async | std::launch::deferred, listPlayers, s.base,
                                 mergeHls_, deadline, perRequest));
  std::vector<PresenceUpdate> updates;
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    Server& s = servers_[i];
    SrsListing listing = pending[i].get();
    if (!listing.error.empty()) {
      if (!s.bad && log_) log_(fmt::format("srs api unavailable ({}): {}", s.base, listing.error));
      s.bad = true;
      s.adopted = false;
      continue;
    }
    if (s.bad && log_) log_(fmt::format("srs api available again ({})", s.base));
    s.bad = false;
    PresenceUpdate u;
    u.adopt = !s.adopted;
    s.adopted = true;
    std::unordered_set<std::string> now;
    now.reserve(listing.players.size());
    for (const auto& p : listing.players) now.insert(p.stream + '\n' + p.client);
    for (const auto& key : s.last) {
      if (now.contains(key)) continue;
      auto nl = key.find('\n');
      u.dropped.push_back({key.substr(0, nl), key.substr(nl + 1)});
    }
    s.last = std::move(now);
    u.listed = std::move(listing.players);
    updates.push_back(std::move(u));
  }
  return updates;
}

}  // namespace seatcap
