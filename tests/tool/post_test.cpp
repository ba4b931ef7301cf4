/*
 * Checks Post() against a local server that answers, a socket that stays silent, and addresses
 * that cannot work. It returns a success flag with the reply body, and the HTTP status does not
 * decide the flag. Failures return false with an empty body and print one error message that names
 * the failing step and ends with the posted content.
 */
#include "tool/tool.hpp"

#include "test_util.hpp"
#include "tool/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

using namespace tavro::tool;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Captured;
namespace bhttp = platform::http::bhttp;

namespace {

class PostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLogForTest();
    // With a file configured, records go there and standard output gets just the plain line, which
    // the line count further down relies on.
    ConfigLog(logs / "agent.log", 2);
    setStdoutSinkForTest(&Captured::sink);
    Captured::take();
  }
  void TearDown() override {
    setStdoutSinkForTest(nullptr);
    resetLogForTest();
  }
  testutil::TempDir logs;
};

TEST_F(PostTest, AnyReplyWithABodyIsASuccess) {
  testutil::LocalServer portal;
  std::string seen;
  portal.server().handle("/api/node-status", [&](const auto& req, auto& res) {
    seen = std::string(req.method_string()) + " " + std::string(req[bhttp::field::content_type]) +
           " " + req.body();
    // An error status on purpose: the reply has a body, so the call must still succeed and log
    // nothing.
    res.result(bhttp::status::internal_server_error);
    res.body() = "portal broken";
  });
  portal.start();
  auto [ok, body] = Post(portal.base() + "/api/node-status", "{\"a\": 1}", 2000);
  EXPECT_TRUE(ok);
  EXPECT_EQ(body, "portal broken");
  EXPECT_EQ(seen, "POST application/json {\"a\": 1}");
  EXPECT_EQ(Captured::take(), "");
}

TEST_F(PostTest, FailuresAreLoggedWithTheirStep) {
  // Accepts connections in the kernel and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  // The port was left at 0 for bind, so the kernel picked a free one and getsockname filled it in.
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/node-status";

  std::string content = "{\n  \"host\": \"tavro.n\"\n}";
  // The connection succeeds but no reply comes, so the 300 ms limit is what ends the call.
  auto [ok, body] = Post(url, content, 300);
  ::close(silent);
  EXPECT_FALSE(ok);
  EXPECT_EQ(body, "");
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr(" ERROR : tool.Post() client.Do error=Post \"" + url + "\": "));
  // The content is logged unchanged, line breaks included, so this one message spans several
  // lines.
  EXPECT_THAT(out, EndsWith(", post content=" + content + "\n"));

  struct Case {
    const char* url;
    const char* step;
  };
  // The first two addresses fail while being parsed. The others parse but fail on sending, one for
  // its scheme and one because nothing is expected to listen on port 1.
  for (Case c :
       {Case{"not a url", "http.NewRequest error : parse \"not a url\": "},
        Case{"://nohost/api", "http.NewRequest error : parse \"://nohost/api\": "},
        Case{"ftp://127.0.0.1:1/api", "client.Do error=Post \"ftp://127.0.0.1:1/api\": "},
        Case{"http://127.0.0.1:1/api", "client.Do error=Post \"http://127.0.0.1:1/api\": "}}) {
    SCOPED_TRACE(c.url);
    auto [cok, cbody] = Post(c.url, "{}", 1000);
    EXPECT_FALSE(cok);
    EXPECT_EQ(cbody, "");
    std::string line = Captured::take();
    EXPECT_THAT(line, HasSubstr(" ERROR : tool.Post() " + std::string(c.step))) << line;
    // The content "{}" has no line break, so one newline means exactly one message.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
}

}  // namespace
