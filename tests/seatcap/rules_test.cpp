// The decisions beside SRS as plain functions: the key a client counts
// under, who leaves a stream over its cap, and how long a refusal is held.

#include "rules.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace seatcap;
using namespace std::chrono_literals;

SteadyTime at(std::int64_t s) {
  return SteadyTime(std::chrono::seconds(1000 + s));
}

TEST(Rules, AClientCountsUnderTheStreamSrsSaysItIsOn) {
  struct Case {
    const char* stream;
    const char* url;
    bool srs, merge;
    std::string key, client;
  };
  const std::string v = "__defaultVhost__/live/";
  for (const Case& c : std::vector<Case>{
           // As the hook spells it, without SRS's word.
           {"demo.x", "/live/demo", false, false, v + "demo.x", "c1"},
           {"demo.m3u8", "/live/demo", false, false, v + "demo.m3u8", "c1"},
           // SRS serves demo.x and demo. as demo.
           {"demo.x", "/live/demo", true, false, v + "demo", "c1"},
           {"demo.", "/live/demo", true, false, v + "demo", "c1"},
           {"demo.m3u8", "/live/demo", true, false, v + "demo.m3u8", "c1"},
           // Merged: one key, and an HLS session another client than a
           // connection bearing its id.
           {"demo.m3u8", "/live/demo", true, true, v + "demo", "hls:c1"},
           {"demo.m3u8", "", true, true, v + "demo", "hls:c1"},
           {"demo", "/live/demo", true, true, v + "demo", "c1"},
           // No stream_url (an older SRS): the hook's spelling.
           {"demo.x", "", true, false, v + "demo.x", "c1"},
       }) {
    HookRequest h;
    h.Vhost = "__defaultVhost__";
    h.App = "live";
    h.Stream = c.stream;
    h.StreamUrl = c.url;
    h.ClientID = "c1";
    Seat s = rules::seatOfHook(h, c.srs, c.merge);
    EXPECT_EQ(s.stream, c.key) << c.stream << " " << c.url << " " << c.srs << c.merge;
    EXPECT_EQ(s.client, c.client) << c.stream << " " << c.url << " " << c.srs << c.merge;
    EXPECT_EQ(rules::srsClientId(s.client), "c1");
  }
  // A listed player keys as its hook does.
  for (bool merge : {false, true})
    for (const char* type : {"rtmp-play", "flv-play", "hls-play"}) {
      HookRequest h;
      h.ClientID = "c1";
      h.Vhost = "__defaultVhost__";
      h.App = "live";
      h.Stream = std::string(type) == "hls-play" ? "demo.m3u8" : "demo";
      h.StreamUrl = "/live/demo";
      Seat hook = rules::seatOfHook(h, true, merge);
      Seat listed = rules::seatOfListed("__defaultVhost__", "/live/demo", type, "c1", merge);
      EXPECT_EQ(hook.stream, listed.stream) << type << merge;
      EXPECT_EQ(hook.client, listed.client) << type << merge;
      // An HLS session listed under c1 has taken over the entry of a
      // connection c1, never its own.
      bool hls = std::string(type) == "hls-play";
      EXPECT_EQ(rules::entryTakenByHls(listed, {"c1"}, merge), !hls) << type << merge;
      EXPECT_FALSE(rules::entryTakenByHls(listed, {"c2"}, merge)) << type << merge;
    }
}

TEST(Rules, OverTheCapTheNewestBySrsJoinTimeGo) {
  struct Case {
    const char* what;
    std::vector<rules::Member> members;
    std::int64_t cap;
    std::vector<std::string> kicked;
  };
  for (const Case& c : std::vector<Case>{
           {"within the cap", {{"a", at(0), true}, {"b", at(5), true}}, 2, {}},
           {"the first keeps its place however it got in",
            {{"late", at(50), true}, {"first", at(0), true}, {"mid", at(20), true}},
            1,
            {"late", "mid"}},
           {"a newer one not in this listing still takes its turn",
            {{"a", at(0), true}, {"b", at(10), true}, {"elsewhere", at(20), false}},
            1,
            {"b"}},
           {"an older one elsewhere keeps its place over a listed one",
            {{"elsewhere", at(0), false}, {"here", at(10), true}},
            1,
            {"here"}},
       }) {
    EXPECT_EQ(rules::chooseKicks(c.members, c.cap), c.kicked) << c.what;
  }
  EXPECT_EQ(rules::joinedAt(at(100), 30.0, std::nullopt), at(70));
  EXPECT_EQ(rules::joinedAt(at(100), 30.0, at(50)), at(50));  // the earliest stands
  EXPECT_EQ(rules::joinedAt(at(100), 0, std::nullopt), at(100));
}

TEST(Rules, ARefusalIsHeldUntilSrsStopsListingIt) {
  rules::RefusalMemory m;
  m.note("s|g", at(0));
  m.note("s|r", at(0));
  // Listed for minutes: still held, and its bytes do not grow.
  for (int t = 5; t <= 300; t += 5) EXPECT_TRUE(m.observe({{"s|g", 700}}, at(t), true).empty());
  EXPECT_TRUE(m.holds("s|g"));
  EXPECT_FALSE(m.holds("s|r"));  // missed by two listings: gone
  // A listing of only some servers says nothing of the missing ones.
  m.observe({}, at(305), false);
  m.observe({}, at(310), false);
  EXPECT_TRUE(m.holds("s|g"));
  m.observe({}, at(315), true);
  EXPECT_TRUE(m.holds("s|g"));  // one miss: SRS's paging may skip it
  m.observe({}, at(320), true);
  EXPECT_FALSE(m.holds("s|g"));

  // Served after the refusal: found by the second listing begun after it.
  m.note("s|h", at(400));
  EXPECT_TRUE(m.observe({{"s|h", 100}}, at(399), true).empty());  // begun before: no baseline
  EXPECT_TRUE(m.observe({{"s|h", 900}}, at(405), true).empty());
  EXPECT_EQ(m.observe({{"s|h", 5000}}, at(410), true), std::vector<std::string>{"s|h"});
  m.forget("s|h");  // admitted since
  EXPECT_FALSE(m.holds("s|h"));

  // An HLS session, whose bytes SRS does not count: still listed by the
  // first listing begun after the refusal, it is ended there.
  m.note("s|hls:x", at(500));
  EXPECT_TRUE(m.observe({{"s|hls:x", -1}}, at(499), true).empty());
  EXPECT_EQ(m.observe({{"s|hls:x", -1}}, at(505), true), std::vector<std::string>{"s|hls:x"});

  // Bounded: the oldest goes first.
  rules::RefusalMemory small(3);
  for (int i = 0; i < 5; ++i) small.note("k" + std::to_string(i), at(i));
  EXPECT_EQ(small.size(), 3u);
  EXPECT_FALSE(small.holds("k1"));
  EXPECT_TRUE(small.holds("k4"));

  EXPECT_TRUE(rules::holdThroughGap(at(0), at(300), 300s));
  EXPECT_FALSE(rules::holdThroughGap(at(0), at(301), 300s));
  EXPECT_FALSE(rules::holdThroughGap(std::nullopt, at(0), 300s));
}

}  // namespace
