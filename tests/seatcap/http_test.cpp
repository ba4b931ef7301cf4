// The callbacks over real HTTP on 127.0.0.1: reply bytes and headers,
// connection handling, bad input and idle connections.

#include "metrics.hpp"
#include "seatcap_test_util.hpp"
#include "settings.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <vector>

namespace {

using namespace seatcap_test;
using Table = std::map<std::string, std::set<std::string>>;

// Successful callbacks are compared with this byte for byte. The static_assert subtracts one
// because sizeof also counts the literal's closing NUL, which leaves the 21 bytes that
// Content-Length must announce.
const std::string kOK = R"({"code":0,"msg":"ok"})";
static_assert(sizeof(R"({"code":0,"msg":"ok"})") - 1 == 21);

// googletest builds a fresh fixture per test and runs SetUp after the members are constructed, so
// the server is already up when the store is reset to a cap of one client per stream. Members are
// destroyed in reverse order: the server goes before the log capture. A test that needs more room
// raises the cap itself.
class SeatcapHttp : public ::testing::Test {
 protected:
  void SetUp() override { seatcap::resetForTest(1); }
  LogCapture log;
  RunningServer server;
};

// Header names and order as a client sees them; the Date value varies.
std::vector<std::string> headerNames(const Reply& r) {
  // Comparing the whole vector makes an extra, missing or reordered header fail, which looking up
  // single headers would not show.
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  return names;
}

TEST_F(SeatcapHttp, ReplyBytesAndHeaders) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
    std::string contentType;
    std::string replyBody;
  };
  const std::string start = "/api/v1/on_start";
  // Order matters, as the cases share one store with a cap of 1. The first start takes the
  // stream's place, the same body again is a repeat and needs no second place, and the third finds
  // the stream full. The first stop frees the place, so the second one meets an absent client and
  // still gets 200.
  const std::vector<Case> cases = {
      {"admitted", start, srsBody("on_play-rtmp.json"), 200, "application/json", kOK},
      {"repeat", start, srsBody("on_play-rtmp.json"), 200, "application/json", kOK},
      {"refused", start, srsBody("on_play-http-flv.json"), 403, "text/plain; charset=utf-8",
       "too many clients\n"},
      {"admitted on its own stream", start, srsBody("on_play-hls.json"), 200, "application/json",
       kOK},
      {"stop", "/api/v1/on_stop", srsBody("on_stop-rtmp.json"), 200, "application/json", kOK},
      {"stop of an absent client", "/api/v1/on_stop", srsBody("on_stop-rtmp.json"), 200,
       "application/json", kOK},
      {"bad body on start", start, "{", 400, "text/plain; charset=utf-8", "bad request\n"},
      {"bad body on stop", "/api/v1/on_stop", R"({"client_id":1})", 400,
       "text/plain; charset=utf-8", "bad request\n"},
      {"unknown path", "/api/v1/on_publish", srsBody("on_play-rtmp.json"), 404,
       "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post(server.port(), c.path, c.body);
    ASSERT_TRUE(r.complete) << r.raw;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.replyBody);
    EXPECT_EQ(r.header("Content-Type"), c.contentType);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.replyBody.size()));
    // Error replies carry one more header than successful ones, the nosniff option between
    // Content-Type and Date, so the expected list depends on the status.
    std::vector<std::string> names = {"Content-Type", "Date", "Content-Length"};
    if (c.status != 200)
      names = {"Content-Type", "X-Content-Type-Options", "Date", "Content-Length"};
    EXPECT_EQ(headerNames(r), names);
    if (c.status != 200) {
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
    // The header block, its four-byte blank-line ending and the body must account for all bytes
    // received. For an admitted start that means exactly 21 bytes after the blank line, with
    // nothing trailing.
    EXPECT_EQ(r.raw.size(), r.raw.find("\r\n\r\n") + 4 + c.replyBody.size());
  }
}

TEST_F(SeatcapHttp, AnyMethodAndContentType) {
  // The loops below put 5 methods times 3 content types, 15 clients, on one stream. Under the
  // fixture's cap of 1 the second would be refused.
  seatcap::resetForTest(100);
  int i = 0;
  for (std::string method : {"POST", "PUT", "GET", "PATCH", "DELETE"}) {
    for (std::string type :
         {"application/json", "text/plain", "application/x-www-form-urlencoded"}) {
      SCOPED_TRACE(method + " " + type);
      // The counter gives the clients distinct ids, c0 to c14. With one shared id the later
      // requests would be repeats, and the final count of 15 could not show that every request was
      // really stored.
      std::string body = hookBody("v", "a", "s", "c" + std::to_string(i++));
      std::string raw = method + " /api/v1/on_start HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
      int fd = connectTo(server.port());
      ASSERT_GE(fd, 0);
      sendAll(fd, raw);
      Reply r = readReply(fd);
      ::close(fd);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, kOK);
    }
  }
  EXPECT_EQ(seatcap::snapshotForTest()["v/a/s"].size(), 15u);
}

TEST_F(SeatcapHttp, ConnectionHandling) {
  // One body serves all cases, so after the first request the same client is repeating itself and
  // the cap of 1 does not get in the way.
  const std::string body = srsBody("on_play-rtmp.json");
  struct Case {
    const char* name;
    std::string version;
    std::string header;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 Connection: close", "HTTP/1.1", "Connection: close\r\n", true},
      {"HTTP/1.1 as the media server sends it", "HTTP/1.1", "Connection: Keep-Alive\r\n", false},
      {"HTTP/1.1 default keep-alive", "HTTP/1.1", "", false},
      {"HTTP/1.0 default close", "HTTP/1.0", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    std::string raw = "POST /api/v1/on_start " + c.version + "\r\nHost: x\r\n" + c.header +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_TRUE(sendAll(fd, raw));
    Reply r = readReply(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kOK);
    char byte;
    if (c.closes) {
      // The header is checked for HTTP/1.1 alone. For HTTP/1.0, where closing is the default, the
      // end of the stream below is the whole check.
      if (c.version == "HTTP/1.1") {
        EXPECT_EQ(r.header("Connection"), "close");
      }
      // recv returns 0 only on an orderly close by the peer. A stray byte after the reply would
      // give 1, and a connection left open would end in -1 at the read time-out.
      EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the server should have closed";
    } else {
      EXPECT_EQ(r.header("Connection"), "");
      // Sending on the same descriptor and getting a full second reply proves the connection was
      // kept, which the missing Connection header alone does not.
      ASSERT_TRUE(sendAll(fd, raw));  // a second request on the same connection
      Reply again = readReply(fd);
      EXPECT_EQ(again.status, 200);
      EXPECT_EQ(again.body, kOK);
    }
    ::close(fd);
  }
}

TEST_F(SeatcapHttp, BadInputChangesNothingAndLogsNothing) {
  // One client is admitted first so that the table is not empty: a bad stop that removed something
  // would then show as well as a bad start that added something. The lines logged up to here are
  // taken out, so the check at the end sees just those of the bad requests.
  ASSERT_EQ(post(server.port(), "/api/v1/on_start", srsBody("on_play-rtmp.json")).status, 200);
  const Table before = seatcap::snapshotForTest();
  log.take();
  struct Case {
    const char* name;
    std::string body;
  };
  // The bodies fail at different depths: some are not JSON at all, others parse but have the wrong
  // type for a field or at the top level. The nested one is balanced and 200000 bytes long, well
  // under the 2 MiB tried below, so it gets 400 and not 413.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not JSON", "<xml/>"},
      {"truncated", srsBody("on_play-http-flv.json").substr(0, 100)},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']')},
      {"client_id as a number",
       R"({"client_id":5,"vhost":"__defaultVhost__","app":"live","stream":"demo"})"},
      {"stream as an object", R"({"client_id":"x","stream":{"name":"demo"}})"},
      {"invalid UTF-8", "{\"client_id\":\"p43m727v\xFF\",\"stream\":\"demo\"}"},
      {"a top-level array", "[" + srsBody("on_play-http-flv.json") + "]"},
  };
  for (const std::string path : {"/api/v1/on_start", "/api/v1/on_stop"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + " " + c.name);
      Reply r = post(server.port(), path, c.body);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "bad request\n");
    }
    SCOPED_TRACE(path + " 2 MiB");
    // The length alone is refused, before the body is read.
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    // The header promises 2097152 bytes, 2 times 1024 times 1024, but six are sent. A server that
    // waited for the rest would give no reply before the read time-out.
    sendAll(fd,
            "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n{\"a\":\"");
    Reply r = readReply(fd);
    ::close(fd);
    EXPECT_EQ(r.status, 413);
  }
  auto lines = log.take();
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  EXPECT_EQ(seatcap::snapshotForTest(), before);
}

TEST_F(SeatcapHttp, IdleConnectionsDoNotHoldUpOthers) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Client and server run in this process, so 500 connections take about 1000 descriptors, and
  // 1200 leaves some spare. The soft limit is raised only if it is too low and the hard limit
  // permits it; otherwise the assertion below stops the test.
  if (lim.rlim_cur < 1200 && lim.rlim_max >= 1200) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ASSERT_GE(lim.rlim_cur, 1200u) << "too few descriptors for 500 connections";
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0) << i;
    // The descriptors stay open until the real request has been answered. Closing them earlier
    // would leave nothing idle to compete with it.
    idle.push_back(fd);
    // Some say nothing at all, some stop halfway through a request.
    if (i % 2) sendAll(fd, "POST /api/v1/on_start HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"cl");
  }
  // Fails on the read time-out of connectTo if anything waits for the idle ones.
  Reply r = post(server.port(), "/api/v1/on_start", srsBody("on_play-rtmp.json"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kOK);
  for (int fd : idle) ::close(fd);
}

}  // namespace

namespace {

std::string playBody(const std::string& stream, const std::string& client,
                     const std::string& param) {
  // The parts are joined without JSON escaping, so arguments must not contain quotes or
  // backslashes.
  return R"({"action":"on_play","client_id":")" + client +
         R"(","vhost":"__defaultVhost__","app":"live","stream":")" + stream + R"(","param":")" +
         param + R"("})";
}

// What a player is told under the viewer's cap, with and without
// token_required, and the count of the viewer's refusals.
TEST_F(SeatcapHttp, ViewerCapReplies) {
  struct Case {
    bool required;
    std::string stream, client, param;
    int status;
    std::string body;
  };
  // The cases build on each other. The first viewer takes its two places on streams a and b, with
  // the token in either position of the query, so its third start, on c, is refused. A start
  // without a token passes on c and is refused on d, where one is required.
  const std::vector<Case> cases = {
      {false, "a", "c1", "?token=Vw9secret&user=1", 200, kOK},
      {false, "b", "c2", "?user=1&token=Vw9secret", 200, kOK},
      {false, "c", "c3", "?token=Vw9secret", 403, "too many sessions for this viewer\n"},
      {false, "c", "c4", "?user=1", 200, kOK},
      {true, "d", "c5", "", 403, "viewer token required\n"},
      {true, "d", "c6", "?token=t2", 200, kOK},
  };
  // The total runs on for the whole process, so the test measures the difference. It comes to 1:
  // the refusal for a missing token is not counted here.
  auto refusedBefore = seatcap::metrics::total(seatcap::metrics::Counted::startRefusedByToken);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    // The current settings are copied, changed and put back as a whole while the server runs.
    // Places already held must survive this, or the third case would be admitted. With 5 clients
    // allowed per stream no stream fills up, so refusals come from the viewer rules.
    seatcap::Settings s = *seatcap::settings();
    s.MaxClientsPerStream = 5;
    s.TokenParam = "token";
    s.MaxClientsPerToken = 2;
    s.TokenRequired = c.required;
    seatcap::setSettings(s);
    seatcap::setMaxClientsForTest(5);
    Reply r = post(server.port(), "/api/v1/on_start", playBody(c.stream, c.client, c.param));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(seatcap::metrics::total(seatcap::metrics::Counted::startRefusedByToken) - refusedBefore,
            1u);
  // The first viewer holds both its places, the other one of two.
  EXPECT_EQ(seatcap::viewersAtCap(), std::optional<std::size_t>(1));
  for (const auto& line : log.take()) EXPECT_EQ(line.find("Vw9secret"), std::string::npos) << line;
}

}  // namespace

namespace {

// The viewer API: only with api_token set, only to a caller carrying it.
TEST_F(SeatcapHttp, StreamsApiAnswersOnlyItsToken) {
  ASSERT_EQ(post(server.port(), "/api/v1/on_start", srsBody("on_play-rtmp.json")).status, 200);
  struct Case {
    std::string apiToken, authorization;
    int status;
  };
  // Without a configured token the path answers 404 even to a caller who sends one. With it set, a
  // missing header, a wrong token, another scheme and an empty token all give 401.
  const std::vector<Case> cases = {
      {"", "Bearer s3cret", 404},      {"s3cret", "", 401},        {"s3cret", "Bearer wrong", 401},
      {"s3cret", "Basic s3cret", 401}, {"s3cret", "Bearer ", 401}, {"s3cret", "Bearer s3cret", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apiToken + " / " + c.authorization);
    seatcap::Settings s = *seatcap::settings();
    s.ApiToken = c.apiToken;
    seatcap::setSettings(s);
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    // An empty authorization leaves the header out altogether, which differs from the case that
    // sends "Bearer " with nothing after it.
    sendAll(fd, "GET /api/v1/streams HTTP/1.1\r\nHost: x\r\n" +
                    (c.authorization.empty() ? "" : "Authorization: " + c.authorization + "\r\n") +
                    "Connection: close\r\n\r\n");
    Reply r = readReply(fd);
    ::close(fd);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      // One client under a cap of 1 fills the stream but is not over it, hence "over":false and an
      // over_cap of 0.
      EXPECT_EQ(r.body, R"({"streams":[{"stream":"__defaultVhost__/live/demo","clients":1,"cap":1,)"
                        R"("over":false}],"clients":1,"over_cap":0})");
    }
  }
  for (const auto& line : log.take()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

}  // namespace
