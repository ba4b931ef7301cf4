// Connection set-up against real redis-server processes: passwords, an ACL
// user, a refused password that names the setting and never the password,
// a replica told apart from a primary, and replies bounded before they are
// allocated.

#include "redis_link.hpp"
#include "peers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace seatcap_test;
using seatcap::LinkFailure;

// Each case runs an address through parsing, set-up and one SET, so a wrong link shows either in
// the returned failure or in the database the key lands in.
TEST(RedisLink, AuthenticatesSelectsAndRefusesWithoutTheSecret) {
  const std::string password = "pw-7d3k";
  // The last list goes to redis-cli: with a password required, the test's own GETs at the end
  // would be refused without it.
  RedisServer primary(
      {"--requirepass", password, "--user", "capper", "on", ">cap-pw-2x", "~*", "&*", "+@all"}, "",
      {"-a", password, "--no-auth-warning"});
  // The replica needs masterauth because its primary asks for a password too. Its role is slave
  // from start-up, so no case has to wait for a finished sync.
  RedisServer replica({"--requirepass", password, "--masterauth", password, "--replicaof",
                       "127.0.0.1", std::to_string(primary.port())});
  std::uint16_t closed = freePort();
  struct Case {
    std::string name, address;
    bool primaryOnly;
    LinkFailure want;
    std::string error;  // what the error text begins with
  };
  const std::string at = primary.address();
  const std::vector<Case> cases = {
      {"password", "redis://:" + password + "@" + at + "/3", false, LinkFailure::None, ""},
      {"ACL user", "redis://capper:cap-pw-2x@" + at, false, LinkFailure::None, ""},
      {"wrong password", "redis://:not-" + password + "@" + at, false, LinkFailure::Refused,
       "setting redis: " + at +
           " refused the credentials (WRONGPASS invalid username-password pair or user is "
           "disabled.)"},
      {"wrong ACL password", "redis://capper:" + password + "@" + at, false, LinkFailure::Refused,
       "setting redis: " + at + " refused the credentials (WRONGPASS"},
      {"no password", at, false, LinkFailure::Refused,
       "setting redis: " + at + " asks for a password (NOAUTH Authentication required.)"},
      {"replica", "redis://:" + password + "@" + replica.address(), true, LinkFailure::NotPrimary,
       replica.address() + " is not a primary (role slave)"},
      {"replica, any role", "redis://:" + password + "@" + replica.address(), false,
       LinkFailure::None, ""},
      {"nobody listening", "127.0.0.1:" + std::to_string(closed), false, LinkFailure::Unreachable,
       "127.0.0.1:" + std::to_string(closed) + ": Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seatcap::RedisTarget t;
    ASSERT_EQ(seatcap::parseRedisTarget(c.address, t), "");
    auto setup = seatcap::dataSetup(t, t.node, std::chrono::milliseconds(500));
    // The replica's address is tried both ways: only this flag turns the same server from accepted
    // into NotPrimary.
    setup.requirePrimary = c.primaryOnly;
    seatcap::RedisLink link;
    std::string error;
    EXPECT_EQ(seatcap::openLink(setup, link, error), c.want);
    // Only the beginning is compared, so an expectation may stop early, as the one ending at
    // "(WRONGPASS" does.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    // The wrong password is "not-" plus the real one, so this search also finds an echo of the
    // refused text.
    EXPECT_EQ(error.find(password), std::string::npos) << error;
    EXPECT_EQ(static_cast<bool>(link), c.want == LinkFailure::None);
    if (!link) continue;
    std::vector<seatcap::RedisReplyPtr> replies;
    ASSERT_TRUE(link.exchange({{"SET", "k", c.name}}, replies, error)) << error;
  }
  // The database of the address was selected on that connection only.
  EXPECT_EQ(primary.cli({"-n", "3", "GET", "k"}), "password\n");
  // Database 0 was written on the primary by the ACL user alone: the first case wrote to 3, and
  // the replica case talks to the other server.
  EXPECT_EQ(primary.cli({"GET", "k"}), "ACL user\n");
}

TEST(RedisLink, ScrubsTheSecretFromAnyText) {
  // Matches side by side are replaced one by one: "pwpw" becomes six stars.
  EXPECT_EQ(seatcap::scrubSecret("a pw b pwpw", "pw"), "a *** b ******");
  EXPECT_EQ(seatcap::scrubSecret("nothing", ""), "nothing");
}

TEST(RedisLink, RefusesAnArrayThatAnnouncesMoreElementsThanTheBound) {
  struct Case {
    std::string bytes;
    bool parsed;
  };
  // The bound itself still passes and one more fails. The last row hides its huge count in an
  // inner array, so the bound must hold at every depth.
  const std::vector<Case> cases = {
      {"*3\r\n:1\r\n$2\r\nok\r\n*-1\r\n", true},
      {"*" + std::to_string(seatcap::kMaxReplyElements) + "\r\n", true},  // waits for elements
      {"*" + std::to_string(seatcap::kMaxReplyElements + 1) + "\r\n", false},
      {"*2\r\n*2000000000\r\n", false},
  };
  for (const auto& c : cases) {
    redisReader* reader = redisReaderCreate();
    ASSERT_NE(reader, nullptr);
    // Set before parsing, since hiredis allocates an array's elements as soon as it reads the
    // header.
    seatcap::boundReplies(reader);
    // Feeding only buffers the bytes, so it succeeds for refused rows too; the verdict comes from
    // redisReaderGetReply.
    ASSERT_EQ(redisReaderFeed(reader, c.bytes.data(), c.bytes.size()), REDIS_OK);
    void* reply = nullptr;
    EXPECT_EQ(redisReaderGetReply(reader, &reply) == REDIS_OK, c.parsed) << c.bytes;
    // An incomplete array gives REDIS_OK with no reply, so success alone does not mean there is
    // something to free.
    if (reply) freeReplyObject(reply);
    redisReaderFree(reader);
  }
}

}  // namespace
