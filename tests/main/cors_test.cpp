/*
 * Exercises a route wrapped in the cross-origin middleware by handing requests straight to
 * Server::dispatch, so no port is opened. The cases build a fresh Wrapped for each request and
 * check the response together with the count of handler calls, which tells a reply made by the
 * middleware from one made by the handler.
 */
#include "main/cors.hpp"

#include <gtest/gtest.h>

using namespace platform::http;

namespace {

struct Wrapped {
  Server server;
  int calls = 0;
  Wrapped() {
    // The handler keeps `this`, so a Wrapped has to stay where it was built for the count to land
    // in `calls`.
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
  // Method names are case-sensitive: lowercase "options" is no preflight and reaches the handler
  // as GET does.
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
  for (const char* target : {"/monitor/", "/", "/nodePush/", "/Monitor"}) {
    Wrapped w;
    Response res = w.send("GET", target);
    EXPECT_EQ(res.result_int(), 404) << target;
    EXPECT_EQ(res.body(), "404 page not found\n");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    // The middleware belongs to its route, so a path that matches none never passes through it.
    EXPECT_EQ(res.find("Access-Control-Allow-Origin"), res.end());
    EXPECT_EQ(w.calls, 0);
  }
}
