// The `redis` setting's three forms, what each rejects, and the masked text
// that lines and errors show in place of a password.

#include "redis_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using seatcap::RedisNode;
using seatcap::RedisTarget;

// Each address is parsed into a fresh target and compared whole, so a field the parser should have
// left at its default counts as much as one it should have set.
TEST(RedisAddress, ParsesEachForm) {
  struct Case {
    std::string text;
    RedisTarget want;
  };
  // Builds the expected target of the forms with one node. The port is spelled out, so a case
  // whose text has none, such as redis-host, states the default 6379.
  auto target = [](RedisNode node, std::string user, std::string password, std::int64_t db) {
    RedisTarget t;
    t.node = std::move(node);
    t.user = std::move(user);
    t.password = std::move(password);
    t.auth = !t.password.empty();
    t.db = db;
    return t;
  };
  RedisTarget sentinels = target({}, "", "s3cret", 2);
  sentinels.sentinels = {{"10.0.0.1", 26379}, {"10.0.0.2", 26380}, {"::1", 26379}};
  sentinels.masterName = "cap-main";
  RedisTarget bare = target({}, "", "", 0);
  bare.sentinels = {{"sen", 26379}};
  bare.masterName = "m";
  // The last @ ends the credentials and the first colon ends the user. Decoding comes after that
  // split, so us%3Aer stays one user name, us:er.
  const std::vector<Case> cases = {
      {"127.0.0.1:6380", target({"127.0.0.1", 6380}, "", "", 0)},
      {"redis-host", target({"redis-host", 6379}, "", "", 0)},
      {"redis://h", target({"h", 6379}, "", "", 0)},
      {"redis://h:7000/3", target({"h", 7000}, "", "", 3)},
      {"redis://[::1]:7000/", target({"::1", 7000}, "", "", 0)},
      {"redis://:s3cret@h", target({"h", 6379}, "", "s3cret", 0)},
      {"redis://capper:s3cret@h:6380/1", target({"h", 6380}, "capper", "s3cret", 1)},
      // An unencoded "@", "/" or ":" stays in the password; %xx is decoded.
      {"redis://:p@ss/w:rd@h", target({"h", 6379}, "", "p@ss/w:rd", 0)},
      {"redis://us%3Aer:p%25%40x@h", target({"h", 6379}, "us:er", "p%@x", 0)},
      {"redis-sentinel://:s3cret@10.0.0.1,10.0.0.2:26380,[::1]/2#cap-main", sentinels},
      {"redis-sentinel://sen#m", bare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RedisTarget got;
    ASSERT_EQ(seatcap::parseRedisTarget(c.text, got), "");
    EXPECT_EQ(got, c.want);
  }
}

// The error must match to the letter, so a reworded message in the parser needs the same change
// here.
TEST(RedisAddress, RejectsWithTheMaskedText) {
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {"redis://:pw@h:0", R"(redis address "redis://:***@h:0": bad port)"},
      {"redis://:pw@h:x/1", R"(redis address "redis://:***@h:x/1": bad port)"},
      {"redis://u:pw@h/-1", R"(redis address "redis://u:***@h/-1": bad database number)"},
      {"redis://pw@h",
       R"(redis address "redis://:***@h": no password: write user:password@ or :password@)"},
      {"redis://:@h", R"(redis address "redis://:***@h": empty password)"},
      {"redis://:p%4@h",
       R"(redis address "redis://:***@h": bad percent-encoding in the credentials)"},
      {":pw@h", R"(redis address ":***@h": a password needs the redis:// form)"},
      {"h:1/2", R"(redis address "h:1/2": a database needs the redis:// form)"},
      {"redis://h#m",
       R"(redis address "redis://h#m": a master name needs the redis-sentinel:// form)"},
      {"rediss://:pw@h",
       R"(redis address "rediss://:***@h": TLS is not supported; use redis:// on a private network)"},
      {"http://h",
       R"(redis address "http://h": the scheme is neither redis:// nor redis-sentinel://)"},
      {"redis-sentinel://:pw@a,b",
       R"(redis address "redis-sentinel://:***@a,b": no master name: end the address with #name)"},
      {"redis-sentinel://a,,b#m",
       R"(redis address "redis-sentinel://a,,b#m": sentinel "": no host)"},
      {"redis-sentinel://a:99999#m",
       R"(redis address "redis-sentinel://a:99999#m": sentinel "a:99999": bad port)"},
      {"redis://", R"(redis address "redis://": no host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RedisTarget got;
    EXPECT_EQ(seatcap::parseRedisTarget(c.text, got), c.error);
  }
}

TEST(RedisAddress, MaskHidesOnlyThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:6379", "127.0.0.1:6379"},
      {"redis://h:1/2", "redis://h:1/2"},
      {"redis://:s3cret@h", "redis://:***@h"},
      {"redis://capper:s3cret@h:6380/1", "redis://capper:***@h:6380/1"},
      {"redis://:a@b/c#d@h/1", "redis://:***@h/1"},
      {"redis-sentinel://u:s@a,b:1/0#m", "redis-sentinel://u:***@a,b:1/0#m"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(seatcap::maskRedisPassword(text), masked);
}

TEST(RedisAddress, DescribesTheDataNodes) {
  RedisTarget t;
  ASSERT_EQ(seatcap::parseRedisTarget("redis://:pw@h:7/2", t), "");
  EXPECT_EQ(seatcap::describeTarget(t), "h:7/2");
  // The same target is parsed into again, so the second address must replace what the first one
  // set: database 2 gives way to 1.
  ASSERT_EQ(seatcap::parseRedisTarget("redis-sentinel://:pw@a,[::1]:9/1#m", t), "");
  // Sentinels are listed with the default port filled in and the IPv6 brackets put back, after the
  // master name and database.
  EXPECT_EQ(seatcap::describeTarget(t), "m/1 via a:26379,[::1]:9");
}

}  // namespace
