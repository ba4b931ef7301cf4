// Presence from SRS: the client list of a local SRS API built from the
// recorded replies keeps listed viewers, drops the ones two listings in a
// row miss, puts back what the table lost, and a broken API changes only
// the log.

#include "metrics.hpp"
#include "peers.hpp"
#include "redis_store.hpp"
#include "seatcap_test_util.hpp"
#include "srs_presence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace seatcap_test;
using Table = std::map<std::string, std::set<std::string>>;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kDemo = "__defaultVhost__/live/demo";
const std::string kDemoHls = "__defaultVhost__/live/demo.m3u8";

// The players of the recorded main run, as their hooks name them.
TEST(SrsListing, KeysAreThoseOfTheHooksAndPublishersAreLeftOut) {
  FakeSrsApi srs;
  struct Case {
    bool mergeHls;
    std::set<std::pair<std::string, std::string>> want;
  };
  for (const Case& c : std::vector<Case>{
           {false, {{kDemo, "8vt6nd04"}, {kDemo, "96r19c64"}, {kDemoHls, "9p19596p"}}},
           // One key, but an HLS session is another client than a connection
           // that bears its id.
           {true, {{kDemo, "8vt6nd04"}, {kDemo, "96r19c64"}, {kDemo, "hls:9p19596p"}}},
       }) {
    auto listing =
        seatcap::listPlayers(srs.base(), c.mergeHls, steady_clock::now() + std::chrono::seconds(4));
    ASSERT_EQ(listing.error, "");
    std::set<std::pair<std::string, std::string>> got;
    for (const auto& p : listing.players) got.insert({p.stream, p.client});
    EXPECT_EQ(got, c.want) << "mergeHls " << c.mergeHls;
  }
  // The hook bodies of the same players name the same keys.
  for (const char* hook : {"on_play-rtmp.json", "on_play-http-flv.json", "on_play-hls.json"}) {
    seatcap::HookRequest h;
    ASSERT_EQ(seatcap::decodeHookRequest(srsApiFile(std::string("hooks/") + hook), h), "");
    EXPECT_TRUE(seatcap::streamKey(h) == kDemo || seatcap::streamKey(h) == kDemoHls) << hook;
  }
}

// The fake pages as the recorded SRS did, so what the listing sees of it is
// what it would see of SRS.
TEST(SrsListing, FakePagesAsTheRecordedServer) {
  struct Case {
    const char* listing;
    const char* target;
    const char* recorded;
  };
  for (const Case& c : std::vector<Case>{
           {"api-clients.json", "/api/v1/clients/", "paging/api-clients-noparams.json"},
           {"api-clients.json", "/api/v1/clients/?count=1", "paging/api-clients-count1.json"},
           {"api-clients.json", "/api/v1/clients/?start=2", "paging/api-clients-start2.json"},
           {"api-clients.json", "/api/v1/clients/?start=4", "paging/api-clients-start4.json"},
           {"api-clients.json", "/api/v1/clients/?start=100", "paging/api-clients-start100.json"},
           {"paging/api-clients-14-all.json", "/api/v1/clients/",
            "paging/api-clients-14-noparams.json"},
           {"paging/api-clients-14-all.json", "/api/v1/clients/?start=10",
            "paging/api-clients-14-start10.json"},
           {"paging/api-clients-14-all.json", "/api/v1/clients/?count=12",
            "paging/api-clients-14-count12.json"},
       }) {
    FakeSrsApi srs(c.listing);
    auto ids = [](const std::string& body) {
      std::vector<std::string> out;
      boost::json::value reply = boost::json::parse(body);
      for (const auto& v : reply.at("clients").as_array()) out.emplace_back(v.at("id").as_string());
      return out;
    };
    EXPECT_EQ(ids(srs.page(c.target)), ids(srsApiFile(c.recorded))) << c.target;
  }
}

TEST(SrsListing, EveryPageIsRead) {
  FakeSrsApi srs("paging/api-clients-14-all.json");
  srs.addCopies("8vt6nd04", 2500);
  auto listing =
      seatcap::listPlayers(srs.base(), false, steady_clock::now() + std::chrono::seconds(4));
  ASSERT_EQ(listing.error, "");
  EXPECT_EQ(listing.players.size(), 2500u + 13u);  // the publisher left out
}

TEST(SrsListing, BrokenAnswersAreErrors) {
  FakeSrsApi srs;
  for (const char* body : {"not json", R"({"code":2049})", R"({"code":0,"clients":7})", "[]"}) {
    srs.answerNonsense(body);
    auto listing =
        seatcap::listPlayers(srs.base(), false, steady_clock::now() + std::chrono::seconds(4));
    EXPECT_NE(listing.error, "") << body;
  }
  // Larger than any listing: refused rather than read into memory.
  srs.answerNonsense(R"({"code":0,"clients":[)" + std::string(seatcap::kMaxSrsReply, ' ') + "]}");
  // Time enough to send 16 MiB on a busy machine: the size must end it.
  auto huge = seatcap::listPlayers(srs.base(), false, steady_clock::now() + 60s, 60s);
  EXPECT_NE(huge.error.find("larger than"), std::string::npos) << huge.error;
  auto gone = seatcap::listPlayers("http://127.0.0.1:" + std::to_string(freePort()), false,
                                   steady_clock::now() + std::chrono::seconds(4));
  EXPECT_NE(gone.error, "");
}

// The service with presence on, driven by its expiry tick on a moved clock.
class Presence : public ::testing::Test {
 public:  // the cases' steps take the fixture
  void SetUp() override {
    seatcap::resetForTest(1);
    seatcap::Settings s;
    s.SrsApi = {srs_.base()};
    // Ending players has its own cases below.
    s.KickOverCap = false;
    seatcap::applySettings(s);
  }
  void TearDown() override { seatcap::resetForTest(1); }
  void use(bool kick, const std::string& redis = "", bool merge = false, int hold = 300,
           std::int64_t kickLimit = seatcap::Settings{}.KickLimit) {
    seatcap::Settings s;
    s.SrsApi = {srs_.base()};
    s.KickOverCap = kick;
    s.KickLimit = kickLimit;
    s.Redis = redis;
    s.MergeHlsStreams = merge;
    s.SrsApiHold = hold;
    seatcap::applySettings(s);
  }
  // A callback of the recorded SRS server for `client` on the stream as the
  // player spelled it, with the stream SRS resolved it to.
  static std::string hook(const std::string& client, const std::string& stream = "demo",
                          const std::string& url = "/live/demo") {
    return R"({"action":"on_play","server_id":"vid-b81284j","service_id":"hq33s474",)"
           R"("client_id":")" +
           client + R"(","vhost":"__defaultVhost__","app":"live","stream":")" + stream +
           R"(","stream_url":")" + url + R"("})";
  }
  int play(const std::string& client, const std::string& stream = "demo",
           const std::string& url = "/live/demo") {
    return post(server_.port(), "/api/v1/on_start", hook(client, stream, url)).status;
  }
  void stopPlay(const std::string& client) {
    post(server_.port(), "/api/v1/on_stop", hook(client));
  }
  // SRS's timer and seatcap's tick every 5 s after `from` up to `to`.
  void runTo(std::int64_t from, std::int64_t to) {
    for (std::int64_t ms = from + 5000; ms <= to; ms += 5000) {
      srs_.tick();
      tickAt(ms);
    }
  }

  // A fresh table and SRS, players over their cap ended, on the store named.
  void kickingWith(const std::string& redis,
                   std::int64_t kickLimit = seatcap::Settings{}.KickLimit) {
    seatcap::resetForTest(1);
    srs_.reset();
    use(true, redis, false, 300, kickLimit);
  }

  // Viewers counted (token_param: token) on a stream cap of 5, on the store
  // named.
  void countViewers(const std::string& redis, std::int64_t perToken, const std::string& policy,
                    const std::string& apiToken = "") {
    seatcap::Settings s;
    s.SrsApi = {srs_.base()};
    s.KickOverCap = false;
    s.Redis = redis;
    s.MaxClientsPerStream = 5;
    s.TokenParam = "token";
    s.MaxClientsPerToken = perToken;
    s.TokenPolicy = policy;
    s.ApiToken = apiToken;
    seatcap::applySettings(s);
    seatcap::setMaxClientsForTest(5);
  }
  // The first message holding `text`, or "".
  static std::string lineWith(LogCapture& log, const std::string& text) {
    for (const auto& m : log.messages())
      if (m.find(text) != std::string::npos) return m;
    return "";
  }

  int start(const std::string& hook) {
    return post(server_.port(), "/api/v1/on_start", srsApiFile("hooks/" + hook)).status;
  }
  int startOther(const std::string& client) {
    return post(server_.port(), "/api/v1/on_start",
                hookBody("__defaultVhost__", "live", "demo", client))
        .status;
  }
  // A tick at `ms` on the moved clock.
  void tickAt(std::int64_t ms) {
    clock_.setMillis(ms);
    seatcap::tick();
  }

  FakeSteadyClock clock_;
  FakeSrsApi srs_;
  RunningServer server_;
};

// With end_oldest a viewer's newest device gets in and its oldest is ended
// on its SRS server, off the loop that answered.
TEST_F(Presence, AViewersOldestSessionIsEndedOnItsServer) {
  countViewers("", 1, "end_oldest");
  auto withToken = [](std::string body, const std::string& token) {
    body.pop_back();
    return body + R"(,"param":"?token=)" + token + R"("})";
  };
  srs_.join("p1", "flv-play");
  srs_.join("p2", "flv-play", true, "/live/other");
  auto before = seatcap::metrics::total(seatcap::metrics::Counted::viewerSessionEnded);
  EXPECT_EQ(post(server_.port(), "/api/v1/on_start", withToken(hook("p1"), "tk")).status, 200);
  EXPECT_EQ(
      post(server_.port(), "/api/v1/on_start", withToken(hook("p2", "other", "/live/other"), "tk"))
          .status,
      200);
  ASSERT_TRUE(testutil::eventually([&] { return !srs_.ended().empty(); }, 10s, 10ms));
  EXPECT_EQ(srs_.ended(), std::vector<std::string>{"p1"});
  EXPECT_EQ(seatcap::metrics::total(seatcap::metrics::Counted::viewerSessionEnded) - before, 1u);
  EXPECT_EQ(seatcap::snapshotForTest(), (Table{{"__defaultVhost__/live/other", {"p2"}}}));

  // A session this SRS does not serve: SRS answers 200 with its code 2049,
  // and the line must not claim the player was ended.
  LogCapture log;
  srs_.join("p4", "flv-play");
  EXPECT_EQ(post(server_.port(), "/api/v1/on_start", withToken(hook("p3"), "tk2")).status, 200);
  EXPECT_EQ(post(server_.port(), "/api/v1/on_start", withToken(hook("p4"), "tk2")).status, 200);
  // p1's own line may still be on its way: the fake SRS counts the DELETE
  // before the kick thread writes the line.
  std::string line;
  ASSERT_TRUE(testutil::eventually(
      [&] { return !(line = lineWith(log, "client=p3 why=viewer over cap")).empty(); }, 5s, 10ms));
  EXPECT_TRUE(line.ends_with("; not ended: no SRS server serves it")) << line;
  EXPECT_EQ(srs_.ended(), std::vector<std::string>{"p1"});
}

// With Redis, a viewer's oldest session on another edge is handed to the
// seatcap that lists that edge's SRS server, which ends it at its tick.
TEST_F(Presence, AViewersOldestSessionOnAnotherEdgeIsEndedByThatEdge) {
  RedisServer redis;
  LogCapture log;
  seatcap::resetForTest(1);
  countViewers(redis.address(), 1, "end_oldest");
  tickAt(5000);
  // The other edge's seatcap, on the same Redis; p9 plays there, so this
  // edge's SRS answers its DELETE with code 2049.
  seatcap::RedisOptions o;
  ASSERT_EQ(seatcap::parseRedisTarget(redis.address(), o.address), "");
  seatcap::RedisStore other(std::move(o));

  auto onEdge = [](std::string body, const std::string& server) {
    body.replace(body.find("vid-b81284j"), 11, server);
    body.pop_back();
    return body + R"(,"param":"?token=tk"})";
  };
  srs_.join("p2", "flv-play");
  ASSERT_EQ(post(server_.port(), "/api/v1/on_start", onEdge(hook("p9"), "vid-edge2")).status, 200);
  ASSERT_EQ(post(server_.port(), "/api/v1/on_start", onEdge(hook("p2"), "vid-b81284j")).status,
            200);
  ASSERT_TRUE(testutil::eventually([&] { return !lineWith(log, "by its edge").empty(); }, 5s, 10ms))
      << ::testing::PrintToString(log.messages());
  EXPECT_EQ(lineWith(log, "by its edge"),
            "srs client to be ended by its edge: server=vid-edge2 stream=" + kDemo +
                " client=p9 why=viewer over cap viewer=" + seatcap::tokenId("tk").substr(0, 8) +
                " max=1");
  auto asked = other.takeEnds("vid-edge2", 10);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].stream, kDemo);
  EXPECT_EQ(asked[0].client, "p9");
  EXPECT_TRUE(other.takeEnds("vid-edge2", 10).empty());
  EXPECT_TRUE(srs_.ended().empty());

  // The other way: the other edge asks this one, whose SRS serves p2.
  ASSERT_TRUE(other.askEnd("vid-b81284j", seatcap::Seat{kDemo, "p2"}));
  tickAt(10000);
  ASSERT_TRUE(testutil::eventually([&] { return !srs_.ended().empty(); }, 5s, 10ms));
  EXPECT_EQ(srs_.ended(), std::vector<std::string>{"p2"});
  ASSERT_TRUE(
      testutil::eventually([&] { return !lineWith(log, "asked by another").empty(); }, 5s, 10ms));
  EXPECT_EQ(lineWith(log, "asked by another"),
            "srs client ended: server=" + srs_.base() +
                " client=p2 why=viewer over cap, asked by another edge");
}

TEST_F(Presence, AListedViewerKeepsItsPlaceAndOneMissedTwiceLosesIt) {
  LogCapture log;
  srs_.show({"8vt6nd04", "fifw365m"});
  clock_.setMillis(0);
  ASSERT_EQ(start("on_play-rtmp.json"), 200);
  for (std::int64_t ms = 5000; ms <= 60000; ms += 5000) tickAt(ms);
  EXPECT_EQ(seatcap::snapshotForTest(), (Table{{kDemo, {"8vt6nd04"}}}));
  EXPECT_EQ(startOther("later"), 403);

  srs_.show({"fifw365m"});
  tickAt(65000);  // missed once: SRS's paging may have skipped it
  EXPECT_EQ(seatcap::snapshotForTest(), (Table{{kDemo, {"8vt6nd04"}}}));
  tickAt(70000);
  EXPECT_EQ(seatcap::snapshotForTest(), Table{});
  EXPECT_EQ(startOther("later"), 200);
  // Presence writes no line of its own: only the callbacks'.
  EXPECT_EQ(log.take(3).size(), 3u);
}

// SRS pages by offset: a client leaving between two page requests shifts
// the later pages, and one present client is missing from that listing.
TEST_F(Presence, AViewerSkippedByOnePageIsKept) {
  srs_.addCopies("8vt6nd04", 1500);
  tickAt(5000);  // everyone listed: adopted
  // The fake shifts its pages as SRS does: the first client leaving after
  // the first page was served, the listing misses the one at 1000.
  auto ids = srs_.idsInOrder();
  srs_.leaveDuringListing(ids[0]);
  auto listing = seatcap::listPlayers(srs_.base(), false, steady_clock::now() + 4s);
  ASSERT_EQ(listing.error, "");
  for (const auto& p : listing.players) ASSERT_NE(p.client, ids[1000]);

  ids = srs_.idsInOrder();
  const std::string leaver = ids[0], skipped = ids[1000];
  srs_.leaveDuringListing(leaver);
  auto present = [](const std::string& client) {
    return seatcap::snapshotForTest()[kDemo].contains(client);
  };
  tickAt(10000);
  EXPECT_TRUE(present(skipped));
  tickAt(15000);  // the leaver missed once
  EXPECT_TRUE(present(skipped));
  EXPECT_TRUE(present(leaver));
  tickAt(20000);
  EXPECT_TRUE(present(skipped));
  EXPECT_FALSE(present(leaver));
}

TEST_F(Presence, AViewerAdmittedWhileTheListWasFetchedIsKept) {
  srs_.show({});
  tickAt(0);
  ASSERT_EQ(start("on_play-rtmp.json"), 200);
  tickAt(5000);  // SRS does not list it yet: it was never listed, nothing to drop
  EXPECT_EQ(seatcap::snapshotForTest(), (Table{{kDemo, {"8vt6nd04"}}}));
  tickAt(21000);  // never listed: the 20-second rule
  EXPECT_EQ(seatcap::snapshotForTest(), Table{});
}

TEST_F(Presence, AnUnreachableOrBrokenApiChangesNothingButTheLog) {
  LogCapture log;
  srs_.show({});
  tickAt(0);
  ASSERT_EQ(start("on_play-rtmp.json"), 200);
  srs_.answerNonsense(R"({"code":1})");
  tickAt(5000);
  tickAt(10000);
  auto lines = log.take(2);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1].rfind("srs api unavailable (" + srs_.base() + "): ", 0), 0u) << lines[1];
  // Meanwhile no 20-second rule: the viewer admitted before the gap, whom
  // no listing could show yet, keeps its place.
  tickAt(21000);
  EXPECT_EQ(seatcap::snapshotForTest(), (Table{{kDemo, {"8vt6nd04"}}}));
  EXPECT_EQ(startOther("96r19c64"), 403);
  srs_.answerNonsense("");
  srs_.show({"8vt6nd04", "fifw365m"});
  tickAt(25000);
  EXPECT_EQ(log.take(2),
            (std::vector<std::string>{
                "on_start reject: stream=" + kDemo + " client=96r19c64 current=1 max=1",
                "srs api available again (" + srs_.base() + ")"}));
  EXPECT_EQ(startOther("third"), 403);
}

// Every good listing puts back what SRS serves, whatever the cap: the
// table lost it to a restart, a store outage or an API gap.
TEST_F(Presence, EveryListingPutsBackWhatSrsServes) {
  LogCapture log;
  clock_.setMillis(0);
  ASSERT_EQ(startOther("already-here"), 200);
  srs_.show({"9p19596p", "8vt6nd04", "fifw365m"});
  tickAt(5000);
  EXPECT_EQ(seatcap::snapshotForTest(),
            (Table{{kDemo, {"already-here", "8vt6nd04"}}, {kDemoHls, {"9p19596p"}}}));
  EXPECT_EQ(log.take(2).back(), "srs presence adopted 2 clients");
  // Lost again (a restarted store): the next listing puts it back at once.
  seatcap::clearMemoryStoreForTest();
  tickAt(10000);
  EXPECT_EQ(seatcap::snapshotForTest(), (Table{{kDemo, {"8vt6nd04"}}, {kDemoHls, {"9p19596p"}}}));
  EXPECT_EQ(startOther("new"), 403);
  EXPECT_EQ(log.take(2), (std::vector<std::string>{
                             "srs presence adopted 2 clients",
                             "on_start reject: stream=" + kDemo + " client=new current=1 max=1"}));
}

TEST_F(Presence, HlsAndRtmpViewersOfOneStreamCountTogetherWhenMerged) {
  seatcap::Settings s;
  s.MergeHlsStreams = true;
  seatcap::applySettings(s);
  LogCapture log;
  ASSERT_EQ(start("on_play-hls.json"), 200);
  EXPECT_EQ(start("on_play-rtmp.json"), 403);
  EXPECT_EQ(log.take(2),
            (std::vector<std::string>{
                "on_start ok: stream=" + kDemo + " client=hls:9p19596p count=1",
                "on_start reject: stream=" + kDemo + " client=8vt6nd04 current=1 max=1"}));
  EXPECT_EQ(post(server_.port(), "/api/v1/on_stop", srsApiFile("hooks/on_stop-hls.json")).status,
            200);
  EXPECT_EQ(seatcap::snapshotForTest(), Table{});
}

// SRS's own habits against the cap of 1, with the recorded RTMP viewer
// (8vt6nd04) playing: each must leave the stream at its cap.
TEST_F(Presence, SrsHabitsNeverPutAStreamOverItsCap) {
  LogCapture log;
  struct Case {
    const char* what;
    bool kick;
    std::function<void(Presence&)> act;
    int newcomer;  // the status of "n1" starting last
    std::vector<std::string> ended;
  };
  auto viewerListed = [](Presence& t) {
    t.srs_.show({"8vt6nd04", "fifw365m"});
    t.clock_.setMillis(0);
    ASSERT_EQ(t.start("on_play-rtmp.json"), 200);
    t.tickAt(5000);
  };
  for (const Case& c : std::vector<Case>{
           {"a listing catches a player before its hook",
            false,
            [&](Presence& t) {
              viewerListed(t);
              t.srs_.addPlayer("p1", "8vt6nd04", 0.2);
              t.tickAt(10000);
              EXPECT_EQ(t.startOther("p1"), 403);  // judged as a newcomer
            },
            403,
            {}},
           {"the same, ended at once",
            true,
            [&](Presence& t) {
              viewerListed(t);
              t.srs_.addPlayer("p1", "8vt6nd04", 0.2);
              t.tickAt(10000);
              EXPECT_EQ(t.startOther("p1"), 403);
            },
            403,
            {"p1"}},
           {"refused HLS sessions listed for 25 s",
            true,
            [&](Presence& t) {
              viewerListed(t);
              for (const char* id : {"p1", "p2"}) {
                EXPECT_EQ(t.startOther(id), 403);
                t.srs_.addPlayer(id, "8vt6nd04", 1);
              }
              for (std::int64_t ms = 10000; ms <= 30000; ms += 5000) t.tickAt(ms);
            },
            403,
            {}},
           {"a 30-s gap of the API",
            true,
            [&](Presence& t) {
              viewerListed(t);
              t.srs_.answerNonsense(R"({"code":1})");
              for (std::int64_t ms = 10000; ms <= 30000; ms += 5000) t.tickAt(ms);
              EXPECT_EQ(t.startOther("gap"), 403);  // 20 s into the gap
              t.tickAt(35000);
              t.srs_.answerNonsense("");
              t.tickAt(40000);
            },
            403,
            {}},
           {"SRS restarted: the viewer comes back under a new id",
            true,
            [&](Presence& t) {
              viewerListed(t);
              t.srs_.restart("newrun01");
              std::string body = srsApiFile("hooks/on_play-rtmp.json");
              body.replace(body.find("hq33s474"), 8, "newrun01");
              body.replace(body.find("8vt6nd04"), 8, "p1");
              EXPECT_EQ(post(t.server_.port(), "/api/v1/on_start", body).status, 200);
              t.srs_.addPlayer("p1", "fifw365m", 1);
            },
            403,
            {}},
       }) {
    SCOPED_TRACE(c.what);
    seatcap::resetForTest(1);
    srs_.reset();
    use(c.kick);
    c.act(*this);
    EXPECT_EQ(startOther("n1"), c.newcomer);
    EXPECT_EQ(srs_.ended(), c.ended);
    auto table = seatcap::snapshotForTest();
    EXPECT_EQ(table[kDemo].size(), 1u) << ::testing::PrintToString(table);
    log.take(0);
  }
}

// Three players counted on a cap of one (a start while the API was down, a
// store that came back empty): the two newest are ended through SRS's API,
// the oldest kept, and the next listing ends no one.
TEST_F(Presence, AStreamOverItsCapIsBroughtBackWithinOneListing) {
  RedisServer redis;
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "redis" : "memory");
    LogCapture log;
    kickingWith(shared ? redis.address() : "");
    srs_.show({"fifw365m"});
    srs_.addPlayer("p1", "8vt6nd04", 30);
    srs_.addPlayer("p2", "8vt6nd04", 20);
    srs_.addPlayer("p3", "8vt6nd04", 10);
    tickAt(5000);
    tickAt(10000);
    EXPECT_EQ(srs_.ended(), (std::vector<std::string>{"p2", "p3"}));
    EXPECT_EQ(seatcap::presence(), (std::pair<std::size_t, std::size_t>{1, 1}));
    std::vector<std::string> lines = log.take(3);
    ASSERT_EQ(lines.size(), 3u);
    // The newest goes first, with the count it found; the lines come as the
    // DELETEs are answered.
    const std::string p3 = "srs client ended: server=" + srs_.base() + " stream=" + kDemo +
                           " client=p3 why=over cap count=3 max=1";
    EXPECT_TRUE(lines[1] == p3 || lines[2] == p3) << ::testing::PrintToString(lines);
    EXPECT_EQ(startOther("n1"), 403);
  }
}

// A listing that lies (thousands of players on a stream of cap one) ends
// at most kick_limit of them per listing, the rest at the next ones; the
// first few ends get a line each, the others one line together.
TEST_F(Presence, KicksAreBoundedPerListingWithOneSummaryLine) {
  using seatcap::metrics::Counted;
  RedisServer redis;
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "redis" : "memory");
    LogCapture log;
    kickingWith(shared ? redis.address() : "", 50);
    srs_.addCopies("8vt6nd04", 3000);  // none of them can be ended
    std::set<std::string> shown{"fifw365m"};
    for (const auto& id : srs_.idsInOrder())
      if (id.starts_with("x")) shown.insert(id);
    srs_.show(shown);
    auto kicked = seatcap::metrics::total(Counted::kicked);
    tickAt(5000);
    EXPECT_EQ(seatcap::metrics::total(Counted::kicked) - kicked, 50u);
    tickAt(10000);
    EXPECT_EQ(seatcap::metrics::total(Counted::kicked) - kicked, 100u);
    std::vector<std::string> lines = log.take(13);
    ASSERT_EQ(lines.size(), 13u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "srs presence adopted 3000 clients");
    // The five lines come as their DELETEs are answered, in any order.
    std::set<std::string> counts;
    for (std::size_t i = 1; i <= 5; ++i) {
      EXPECT_TRUE(lines[i].starts_with("srs client ended: server=" + srs_.base() +
                                       " stream=" + kDemo + " client=x"))
          << lines[i];
      auto at = lines[i].find(" why=over cap count=");
      ASSERT_NE(at, std::string::npos) << lines[i];
      EXPECT_TRUE(lines[i].ends_with(" max=1; not ended: status 404")) << lines[i];
      counts.insert(lines[i].substr(at + 20, 4));
    }
    EXPECT_EQ(counts, (std::set<std::string>{"2996", "2997", "2998", "2999", "3000"}));
    EXPECT_EQ(lines[6],
              "srs clients ended: server=" + srs_.base() + " 45 more over cap max=1; 45 not ended");
    EXPECT_EQ(lines[12], lines[6]);
  }
}

// An SRS whose DELETEs hang: the kicks go out after the tick let go of its
// lock, so a reload and the callbacks are served at once meanwhile.
TEST_F(Presence, AHangingKickHoldsNoReloadAndNoCallback) {
  testutil::TempDir dir;
  std::string config = dir / "seatcap.yaml";
  testutil::writeFile(config,
                      "max_clients_per_stream: 1\nsrs_api: " + srs_.base() + "\nkick_limit: 3\n");
  ::setenv("SEATCAP_CONFIG", config.c_str(), 1);
  seatcap::reload();
  LogCapture log;
  srs_.show({"fifw365m"});
  for (int i = 1; i <= 9; ++i) srs_.addPlayer("p" + std::to_string(i), "8vt6nd04", 100 - i);
  srs_.delayDeletes(std::chrono::milliseconds(2000));
  clock_.setMillis(5000);
  std::thread ticker([] { seatcap::tick(); });
  // The listing is taken at once; its kicks then hang for two seconds.
  ASSERT_TRUE(testutil::eventually([&] { return srs_.ended().size() == 3; }, 10s, 10ms));
  testutil::writeFile(config,
                      "max_clients_per_stream: 2\nsrs_api: " + srs_.base() + "\nkick_limit: 3\n");
  auto t0 = steady_clock::now();
  seatcap::reload();
  auto reloadTook = steady_clock::now() - t0;
  t0 = steady_clock::now();
  EXPECT_EQ(startOther("newcomer"), 403);  // six players still counted
  auto startTook = steady_clock::now() - t0;
  ticker.join();
  EXPECT_LT(reloadTook, 500ms);
  EXPECT_LT(startTook, 500ms);
  EXPECT_EQ(srs_.ended(), (std::vector<std::string>{"p7", "p8", "p9"}));
  ::unsetenv("SEATCAP_CONFIG");
}

// Redis restarted empty while a viewer plays: SRS is listed again before
// the next newcomer is judged.
TEST_F(Presence, AStoreThatLostItsDataListsSrsBeforeTheNextAdmission) {
  RedisServer redis;
  LogCapture log;
  use(true, redis.address());
  srs_.show({"8vt6nd04", "fifw365m"});
  ASSERT_EQ(start("on_play-rtmp.json"), 200);
  tickAt(5000);
  log.take(1);
  redis.stop();
  redis.start();
  EXPECT_EQ(startOther("n1"), 403);
  auto lines = log.take(2);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "store lost its data: listing SRS before the next admission"),
            lines.end())
      << ::testing::PrintToString(lines);
}

// A reload to sentinels that do not answer waits for a primary before it
// puts the new store in force; the old store serves meanwhile, and a start
// that must first have SRS listed is answered without waiting for it.
TEST_F(Presence, AReloadWaitingForSentinelsHoldsNoListingACallbackNeeds) {
  RedisServer redis;
  use(false, redis.address());  // with SRS's API: the first start lists SRS
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  testutil::TempDir dir;
  std::string config = dir / "seatcap.yaml";
  testutil::writeFile(config, "srs_api: " + srs_.base() +
                                  "\nkick_over_cap: false\nredis: redis-sentinel://127.0.0.1:" +
                                  std::to_string(ntohs(a.sin_port)) + "#seatcap\n");
  ::setenv("SEATCAP_CONFIG", config.c_str(), 1);
  LogCapture log;
  std::atomic<bool> reloaded{false};
  std::thread reloader([&] {
    seatcap::reload();
    reloaded = true;
  });
  // The sentinel's backlog holds the reload's first question.
  pollfd asked{silent, POLLIN, 0};
  EXPECT_EQ(::poll(&asked, 1, 10000), 1);
  // Refused: the listing that came first found the recorded viewer.
  EXPECT_EQ(startOther("n1"), 403);
  EXPECT_FALSE(reloaded);
  reloader.join();
  EXPECT_EQ(lineWith(log, "config reloaded:"),
            "config reloaded: max_clients_per_stream=1, changed: [redis]");
  ::close(silent);
  ::unsetenv("SEATCAP_CONFIG");
}

// What still let a viewer past the cap beside a real SRS, each with the
// cap back within the bound the README writes for it.
TEST_F(Presence, TheCapIsBackWithinItsWrittenBound) {
  RedisServer redis;
  // Moves Redis's scores of the stream `ms` into the past, as if that long
  // had gone by without this edge's seatcap.
  auto age = [&](std::int64_t ms) {
    redis.cli({"EVAL",
               "for _, m in ipairs(redis.call('ZRANGE', KEYS[1], 0, -1)) do "
               "redis.call('ZINCRBY', KEYS[1], -tonumber(ARGV[1]), m) end",
               "1", "seatcap:" + kDemo, std::to_string(ms)});
  };
  auto table = [] { return seatcap::snapshotForTest()[kDemo]; };
  struct Case {
    const char* what;
    bool shared;
    std::function<void(Presence&)> act;
  };
  // p1 plays from 0, admitted by its hook and listed at 5 s.
  auto viewer = [](Presence& t) {
    t.clock_.setMillis(0);
    t.srs_.show({"fifw365m"});
    t.srs_.join("p1", "rtmp-play");
    ASSERT_EQ(t.play("p1"), 200);
    t.tickAt(5000);
  };
  for (const Case& c : std::vector<Case>{
           {"a refused HLS player that chose its own hls_ctx is ended by the next listing", false,
            [&](Presence& t) {
              viewer(t);
              t.clock_.setMillis(6000);
              t.srs_.join("h1", "hls-play");  // SRS serves it after the refusal
              EXPECT_EQ(t.play("h1", "demo.m3u8"), 403);
              // SRS counts no bytes for HLS: still listed after the refusal is
              // enough.
              t.runTo(5000, 10000);
              EXPECT_EQ(t.srs_.ended(), std::vector<std::string>{"h1"});
              EXPECT_EQ(table(), std::set<std::string>{"p1"});
            }},
           {"spellings of one stream count against it", false,
            [&](Presence& t) {
              viewer(t);
              EXPECT_EQ(t.play("p2", "demo.x"), 403);
              EXPECT_EQ(t.play("p3", "demo."), 403);
              EXPECT_EQ(t.play("h2", "demo.x.m3u8"), 403);
            }},
           {"forty refused HLS sessions, drained one per 5 s, never hold the place", false,
            [&](Presence& t) {
              viewer(t);
              for (int i = 0; i < 40; ++i) {
                std::string id = "g" + std::to_string(i);
                t.srs_.join(id, "hls-play", false);
                EXPECT_EQ(t.play(id, "demo.m3u8"), 403);
                t.srs_.leave(id);
              }
              t.clock_.setMillis(7000);
              t.srs_.leave("p1");
              t.stopPlay("p1");
              t.runTo(5000, 100000);  // past the 60 s refusals were held before
              t.srs_.join("p2", "rtmp-play");
              EXPECT_EQ(t.play("p2"), 200);
              t.runTo(100000, 220000);
              EXPECT_EQ(table(), std::set<std::string>{"p2"});
              EXPECT_TRUE(t.srs_.ended().empty());
            }},
           {"after a gap longer than the hold, the newest by SRS's join time is ended", false,
            [&](Presence& t) {
              t.use(true, "", true, 30);
              viewer(t);
              t.srs_.answerNonsense(R"({"code":1})");
              t.runTo(5000, 60000);  // held 30 s, then the 20-s rule
              EXPECT_EQ(table(), std::set<std::string>{});
              t.srs_.join("p2", "rtmp-play");
              EXPECT_EQ(t.play("p2"), 200);
              t.srs_.answerNonsense("");
              t.runTo(60000, 65000);
              EXPECT_EQ(t.srs_.ended(), std::vector<std::string>{"p2"});
              EXPECT_EQ(table(), std::set<std::string>{"p1"});
            }},
           {"the same after a Redis outage let one in fail-open", true,
            [&](Presence& t) {
              viewer(t);
              redis.stop();
              t.srs_.join("p2", "rtmp-play");
              EXPECT_EQ(t.play("p2"), 200);
              redis.start();  // empty
              // The store probes Redis once a second of real time.
              std::this_thread::sleep_for(1100ms);
              t.runTo(5000, 10000);
              EXPECT_EQ(t.srs_.ended(), std::vector<std::string>{"p2"});
              EXPECT_EQ(seatcap::presence(), (std::pair<std::size_t, std::size_t>{1, 1}));
            }},
           {"through an API gap within the hold, one let in keeps its place", false,
            [&](Presence& t) {
              seatcap::setMaxClientsForTest(2);
              t.use(true, "", true, 60);
              viewer(t);
              t.srs_.answerNonsense(R"({"code":1})");
              t.clock_.setMillis(10000);
              t.srs_.join("p2", "rtmp-play");
              EXPECT_EQ(t.play("p2"), 200);
              t.runTo(5000, 60000);
              t.srs_.join("p3", "rtmp-play");
              EXPECT_EQ(t.play("p3"), 403);  // 50 s into the gap
              t.runTo(60000, 90000);         // past the hold: the 20-s rule
              EXPECT_EQ(t.play("p3"), 200);
              t.srs_.answerNonsense("");
              t.runTo(90000, 95000);
              EXPECT_EQ(t.srs_.ended(), std::vector<std::string>{"p3"});
              EXPECT_EQ(table(), (std::set<std::string>{"p1", "p2"}));
            }},
           {"an hls_ctx that copies a player's id is another client", false,
            [&](Presence& t) {
              // SRS keeps one entry per client id: the session takes over the
              // player's, and ending it leaves the player playing unlisted;
              // whether a listing showed the player first or not.
              for (bool listedFirst : {true, false}) {
                SCOPED_TRACE(listedFirst);
                seatcap::resetForTest(1);
                t.srs_.reset();
                t.use(true, "", true);
                t.clock_.setMillis(0);
                t.srs_.show({"fifw365m"});
                t.srs_.join("p1", "rtmp-play");
                ASSERT_EQ(t.play("p1"), 200);
                if (listedFirst) t.tickAt(5000);
                t.clock_.setMillis(6000);
                t.srs_.join("p1", "hls-play");
                EXPECT_EQ(t.play("p1", "demo.m3u8"), 403);
                EXPECT_EQ(t.play("p1"), 200);  // the player itself repeats
                t.runTo(5000, 10000);
                EXPECT_EQ(t.srs_.ended(), std::vector<std::string>{"p1"});
                EXPECT_FALSE(t.srs_.listed("p1"));
                t.runTo(10000, 120000);
                t.srs_.join("p2", "rtmp-play");
                EXPECT_EQ(t.play("p2"), 403);
                EXPECT_EQ(table(), std::set<std::string>{"p1"});
                t.stopPlay("p1");  // its on_stop still comes when it leaves
                EXPECT_EQ(t.play("p2"), 200);
                t.runTo(120000, 130000);
                EXPECT_EQ(table(), std::set<std::string>{"p2"});
              }
            }},
           {"an edge's seatcap away 30 s frees no place; away 61 s it does", true,
            [&](Presence& t) {
              viewer(t);
              age(30000);
              EXPECT_EQ(t.play("n1"), 403);
              age(31000);
              EXPECT_EQ(t.play("n1"), 200);
            }},
       }) {
    SCOPED_TRACE(c.what);
    seatcap::resetForTest(1);
    srs_.reset();
    if (c.shared) redis.cli({"FLUSHALL"});
    use(true, c.shared ? redis.address() : "", true);
    c.act(*this);
  }
}

// What the tick holds the table lock for, with many listed players.
TEST(PresenceRefresh, TenThousandListedPlayersAreOneShortLockHold) {
  seatcap::resetForTest(1);
  seatcap::PresenceUpdate u;
  for (int i = 0; i < 10000; ++i)
    u.listed.push_back({"v/live/s" + std::to_string(i / 4), "c" + std::to_string(i)});
  auto now = steady_clock::now();
  auto adopted = seatcap::memoryStore().refresh(u, now);
  EXPECT_EQ(adopted.adopted, 10000u);
  u.dropped = {{"v/live/s0", "c0"}};
  u.listed.erase(u.listed.begin());
  auto renewed = seatcap::memoryStore().refresh(u, now + std::chrono::seconds(5));
  EXPECT_EQ(renewed.refreshed, 9999u);
  EXPECT_EQ(renewed.removed, 1u);
  // Measured by the store around its own lock: callbacks wait at most this
  // long behind a tick. About 2 ms in an optimised build (the benchmark's
  // figure); the bound leaves room for a sanitized build on a busy machine
  // and still catches work that grows faster than the listing.
  for (const auto& r : {adopted, renewed})
    EXPECT_LT(r.lockHeld, std::chrono::seconds(2))
        << std::chrono::duration<double, std::milli>(r.lockHeld).count() << " ms";
  seatcap::resetForTest(1);
}

}  // namespace

namespace {

// The viewer API on both stores: a viewer's sessions and a stream's clients
// with how each got its place, only for the bearer of api_token, and a
// client ended on its SRS server by DELETE.
TEST_F(Presence, TheViewerApiShowsAndEndsClients) {
  RedisServer redis;
  const std::string auth = "Authorization: Bearer s3cret\r\n";
  auto call = [&](const std::string& method, const std::string& path, const std::string& headers) {
    return roundTrip(server_.port(), request(path, "", headers, method));
  };
  auto ids = [](const boost::json::value& list) {
    std::map<std::string, boost::json::object> out;
    for (const auto& c : list.as_array())
      out[std::string(c.as_object().at("id").as_string())] = c.as_object();
    return out;
  };
  const std::string viewer = seatcap::tokenId("Vw9secret").substr(0, 8);
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "redis" : "memory");
    LogCapture log;
    seatcap::resetForTest(1);
    srs_.reset();
    countViewers(shared ? redis.address() : "", 2, "refuse_newest", "s3cret");
    srs_.show({"fifw365m"});
    tickAt(5000);
    auto withToken = [](std::string body) {
      body.pop_back();
      return body + R"(,"param":"?token=Vw9secret"})";
    };
    srs_.join("p1", "flv-play");
    srs_.join("p2", "flv-play", true, "/live/other");
    ASSERT_EQ(post(server_.port(), "/api/v1/on_start", withToken(hook("p1"))).status, 200);
    ASSERT_EQ(
        post(server_.port(), "/api/v1/on_start", withToken(hook("p2", "other", "/live/other")))
            .status,
        200);
    // One a listing puts in, without a hook.
    srs_.join("p3", "flv-play");
    tickAt(10000);

    Reply sessions = call("GET", "/api/v1/viewers/Vw9secret", auth);
    ASSERT_EQ(sessions.status, 200) << sessions.body;
    EXPECT_EQ(sessions.header("Content-Type"), "application/json");
    auto v = boost::json::parse(sessions.body).as_object();
    EXPECT_EQ(v.at("viewer").as_string(), viewer);
    EXPECT_EQ(v.at("cap").as_int64(), 2);
    auto held = ids(v.at("sessions"));
    ASSERT_EQ(held.size(), 2u) << sessions.body;
    EXPECT_EQ(held["p1"].at("stream").as_string(), kDemo);
    EXPECT_EQ(held["p2"].at("stream").as_string(), "__defaultVhost__/live/other");
    for (auto& [id, c] : held) {
      EXPECT_EQ(c.at("server").as_string(), "vid-b81284j") << id;
      EXPECT_EQ(c.at("admitted").as_string(), "hook") << id;
      EXPECT_EQ(c.at("since").as_string().size(), 20u) << id;  // 2027-01-02T14:50:03Z
    }

    Reply stream = call("GET", "/api/v1/streams/" + kDemo, auth);
    ASSERT_EQ(stream.status, 200) << stream.body;
    auto st = boost::json::parse(stream.body).as_object();
    EXPECT_EQ(st.at("stream").as_string(), kDemo);
    EXPECT_EQ(st.at("cap").as_int64(), 5);
    EXPECT_FALSE(st.at("over").as_bool());
    auto clients = ids(st.at("clients"));
    ASSERT_EQ(clients.size(), 2u) << stream.body;
    EXPECT_EQ(clients["p1"].at("viewer").as_string(), viewer);
    EXPECT_EQ(clients["p3"].at("admitted").as_string(), "listing");
    EXPECT_EQ(clients["p3"].at("server").as_string(), srs_.base());
    EXPECT_FALSE(clients["p3"].contains("viewer"));

    // Refusals and wrong requests, before anything is ended.
    struct Case {
      std::string method, path, headers;
      int status;
    };
    for (const Case& c : std::vector<Case>{
             {"GET", "/api/v1/viewers/Vw9secret", "", 401},
             {"DELETE", "/api/v1/clients/p1", "Authorization: Bearer wrong\r\n", 401},
             {"GET", "/api/v1/clients/p1", auth, 405},
             {"DELETE", "/api/v1/streams/" + kDemo, auth, 405},
             {"GET", "/api/v1/streams/", auth, 404},
             // Sent as it stands, the id would reach the vhost list, whose
             // code 0 would pass for an end; encoded, it is an id SRS's API
             // has no route for.
             {"DELETE", "/api/v1/clients/..%2Fvhosts%2F", auth, 502},
         }) {
      SCOPED_TRACE(c.method + " " + c.path);
      EXPECT_EQ(call(c.method, c.path, c.headers).status, c.status);
    }
    EXPECT_TRUE(srs_.ended().empty());

    Reply ended = call("DELETE", "/api/v1/clients/p1", auth);
    ASSERT_EQ(ended.status, 200) << ended.body;
    EXPECT_EQ(ended.body, R"({"id":"p1","server":")" + srs_.base() + R"(","ended":true})");
    EXPECT_EQ(srs_.ended(), std::vector<std::string>{"p1"});
    EXPECT_EQ(call("DELETE", "/api/v1/clients/p1", auth).body, "no SRS server serves it\n");
    // SRS's on_stop for the ended player frees its place and the viewer's.
    stopPlay("p1");
    auto after = boost::json::parse(call("GET", "/api/v1/viewers/Vw9secret", auth).body);
    EXPECT_EQ(ids(after.at("sessions")).size(), 1u);
    for (const auto& line : log.take())
      EXPECT_EQ(line.find("Vw9secret"), std::string::npos) << line;
  }
}

}  // namespace
