/*
 * Runs the HTTP client against a local server with an echoing, a redirecting and a slow route,
 * then against targets that cannot answer. Results come back as values: `error` holds a failed
 * request, while `bodyError` holds trouble with the body of a reply whose status did arrive.
 */
#include "platform/http_client.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace platform::http;
using namespace std::chrono_literals;

TEST(HttpClient, GetPostRedirectAndFailures) {
  testutil::LocalServer s;
  s.server().handle("/echo", [](const Request& req, Response& res) {
    res.set("Content-Type", "text/plain");
    res.body() = std::string(req.method_string()) + " " +
                 std::string(req[bhttp::field::content_type]) + " " + req.body();
  });
  s.server().handle("/moved", [](const Request&, Response& res) {
    res.result(bhttp::status::found);
    res.set(bhttp::field::location, "/echo");
  });
  s.server().handle("/slow", [](const Request&, Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.body() = "late";
  });
  s.start();

  auto g = get(s.base() + "/moved");
  EXPECT_EQ(g.error, "");
  EXPECT_EQ(g.status, 200);
  // The echo joins method, type and body with spaces; a GET with neither type nor body leaves two
  // trailing spaces.
  EXPECT_EQ(g.body, "GET  ");

  auto p = post(s.base() + "/echo", "application/json", "{}");
  EXPECT_EQ(p.body, "POST application/json {}");

  ClientOptions noFollow;
  noFollow.followRedirects = false;
  auto nr = get(s.base() + "/moved", noFollow);
  EXPECT_EQ(nr.status, 302);

  ClientOptions quick;
  // The handler sleeps 1500 ms, so the client gives up first.
  quick.timeout = 300ms;
  auto slow = get(s.base() + "/slow", quick);
  EXPECT_EQ(slow.error.rfind("Get \"" + s.base() + "/slow\": ", 0), 0u) << slow.error;

  ClientOptions small;
  // The echoed "GET" and two spaces make 5 bytes, above this limit of 3.
  small.maxBody = 3;
  auto big = get(s.base() + "/echo", small);
  EXPECT_EQ(big.error, "");
  EXPECT_EQ(big.status, 200);
  EXPECT_NE(big.bodyError.find("response body larger than 3 bytes"), std::string::npos)
      << big.bodyError;

  auto refused = get("http://127.0.0.1:1/x");
  EXPECT_EQ(refused.error.rfind("Get \"http://127.0.0.1:1/x\": ", 0), 0u) << refused.error;
  EXPECT_EQ(get("file:///etc/passwd").status, 0);  // only http and https
}
