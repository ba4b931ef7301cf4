/*
 * Checks the CORS wrapper and the API token gate by passing requests straight to a server's
 * dispatch and inspecting the response it returns. A counter incremented inside the wrapped
 * handler separates replies the handler produced from those answered before reaching it. The CORS
 * tests build a fresh fixture per request, so its counter starts at zero. The token test keeps one
 * gated server for its whole table of requests, then empties the shared token and compares that
 * server with one that has no gate.
 */
#include "main/cors.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace platform::http;

namespace {

struct Wrapped {
  Server server;
  int calls = 0;
  Wrapped() {
    // The handler captures this, so the fixture must stay at the address where it was built; a
    // copied or moved one would still increment the original's counter.
    server.handle("/monitor", tavro::corsMiddleware([this](const Request&, Response& res) {
                    ++calls;
                    res.set("Content-Type", "application/json");
                    res.body() = "{}";
                  }));
  }
  Response send(const std::string& method, const std::string& target) {
    Request req;
    req.method_string(method);
    req.target(target);
    return server.dispatch(req);
  }
};

void expectCorsHeaders(const Response& res) {
  EXPECT_EQ(res["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(res["Access-Control-Allow-Methods"], "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(res["Access-Control-Allow-Headers"], "Content-Type, Authorization, X-Requested-With");
  EXPECT_EQ(res["Access-Control-Allow-Credentials"], "true");
  EXPECT_EQ(res["Access-Control-Max-Age"], "3600");
}

}  // namespace

TEST(Cors, PreflightIsAnsweredWithoutTheHandler) {
  Wrapped w;
  Response res = w.send("OPTIONS", "/monitor");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "");
  expectCorsHeaders(res);
  EXPECT_EQ(w.calls, 0);
}

TEST(Cors, OtherMethodsReachTheHandlerWithTheHeaders) {
  // Method matching is case-sensitive: lowercase "options" is not a preflight and reaches the
  // handler like GET does.
  for (const char* method : {"GET", "POST", "DELETE", "options"}) {
    Wrapped w;
    Response res = w.send(method, "/monitor?x=1");
    EXPECT_EQ(w.calls, 1) << method;
    EXPECT_EQ(res.body(), "{}");
    EXPECT_EQ(res[platform::http::bhttp::field::content_type], "application/json");
    expectCorsHeaders(res);
  }
}

TEST(Cors, UnknownPathsGet404WithoutTheHeaders) {
  // Routes match the exact path, so a trailing slash or a different letter case misses the
  // registered "/monitor".
  for (const char* target : {"/monitor/", "/", "/nodePush/", "/Monitor"}) {
    Wrapped w;
    Response res = w.send("GET", target);
    EXPECT_EQ(res.result_int(), 404) << target;
    EXPECT_EQ(res.body(), "404 page not found\n");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    // Looks the field up with find because indexing an absent field yields an empty string, which
    // would not tell missing from empty.
    EXPECT_EQ(res.find("Access-Control-Allow-Origin"), res.end());
    EXPECT_EQ(w.calls, 0);
  }
}

// Every path and method behind a token, the token by header or query; a
// token that is unset changes no reply, byte for byte.
TEST(ApiToken, EveryRequestCarriesTheTokenOrGets401) {
  std::string token = "s3cret";
  // The inner lambda refers to the test's own token variable, so a later change to it reaches
  // servers already built. The variable must therefore outlive them.
  auto gated = [&] { return ServerOptions{.gate = tavro::apiTokenGate([&] { return token; })}; };
  Server server(gated());
  int calls = 0;
  for (const char* path : {"/nodePush", "/monitor", "/stream", "/metrics", "/dashboard"})
    server.handle(path, tavro::corsMiddleware([&](const Request&, Response& res) {
                    ++calls;
                    res.body() = "[]";
                  }));
  struct Case {
    const char* method;
    const char* target;
    const char* authorization;  // nullptr: none
    int status;
  };
  // The scheme name ignores case and tolerates extra spaces, while the token must match in full
  // and in case. Query values are percent-decoded, so "%74" counts as "t". A valid header wins
  // even when the query token is wrong.
  const Case cases[] = {
      {"GET", "/nodePush", nullptr, 401},
      {"GET", "/monitor", "Bearer s3cret", 200},
      {"GET", "/monitor", "bearer   s3cret ", 200},
      {"GET", "/monitor", "Bearer s3cre", 401},
      {"GET", "/monitor", "Bearer s3cret2", 401},
      {"GET", "/monitor", "Basic czNjcmV0", 401},
      {"GET", "/stream?query=all&token=s3cret", nullptr, 200},
      {"GET", "/stream?query=all&token=s3cre%74", nullptr, 200},
      {"GET", "/stream?token=wrong", "Bearer s3cret", 200},
      {"GET", "/metrics?token=", nullptr, 401},
      {"GET", "/dashboard?token=S3CRET", nullptr, 401},
      {"OPTIONS", "/monitor", nullptr, 401},
      {"POST", "/nodePush", "Bearer s3cret", 200},
      {"GET", "/elsewhere", nullptr, 401},
      {"GET", "/elsewhere", "Bearer s3cret", 404},
  };
  // Counts the rows expected to reach a handler, six in this table, for comparison with the real
  // number of calls.
  int allowed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request req;
    req.method_string(c.method);
    req.target(c.target);
    if (c.authorization) req.set(bhttp::field::authorization, c.authorization);
    Response res = server.dispatch(req);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 200 && std::string_view(c.target) != "/elsewhere") ++allowed;
    if (c.status != 401) continue;
    EXPECT_EQ(res[bhttp::field::www_authenticate], "Bearer");
    EXPECT_EQ(res.body(), "401 Unauthorized\n");
    // The missing CORS header shows that the gate refuses before the wrapper runs, which is also
    // why a preflight without a token gets 401.
    EXPECT_EQ(res.find("Access-Control-Allow-Origin"), res.end());
  }
  // The OPTIONS preflight among the allowed ones is the wrapper's.
  EXPECT_EQ(calls, allowed);

  // Emptying the token turns the gate off on the existing server without rebuilding it.
  token.clear();
  Server plain;
  plain.handle("/monitor",
               tavro::corsMiddleware([](const Request&, Response& res) { res.body() = "[]"; }));
  server.handle("/monitor",
                tavro::corsMiddleware([](const Request&, Response& res) { res.body() = "[]"; }));
  for (const char* target : {"/monitor", "/monitor?token=x", "/elsewhere"}) {
    Request req{bhttp::verb::get, target, 11};
    Response a = server.dispatch(req), b = plain.dispatch(req);
    // Serializing both responses compares status line, header order and body together, so an extra
    // header from the gate would show up.
    std::ostringstream sa, sb;
    sa << a;
    sb << b;
    EXPECT_EQ(sa.str(), sb.str()) << target;
  }
}
