#include "platform/http_server.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace platform::http;

namespace {

using testutil::connectTo;

// Sends raw bytes and reads until the peer closes or `until` appears.
std::string roundTrip(int fd, const std::string& out, const std::string& until = "") {
  if (!out.empty()) (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[65536];
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (!until.empty() && in.find(until) != std::string::npos) break;
  }
  return in;
}

struct RunningServer {
  Server server;
  std::thread thread;
  explicit RunningServer(ServerOptions o = {}) : server(o) {}
  void start() {
    ASSERT_EQ(server.listen("127.0.0.1:0"), "");
    thread = std::thread([this] { server.serve(); });
  }
  ~RunningServer() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

// Reads one request from `bytes` as the server does, `piece` bytes a read;
// the state and the bytes taken when it ended.
std::pair<ReadState, std::size_t> readOne(std::string_view bytes, std::size_t piece,
                                          const RequestLimits& limits = {}) {
  RequestParser parser(limits);
  std::string buffer;
  std::size_t at = 0, taken = 0;
  for (;;) {
    if (!buffer.empty()) {
      std::size_t used = 0;
      ReadState state = parser.feed(buffer, used);
      buffer.erase(0, used);
      taken += used;
      if (state != ReadState::More) return {state, taken};
    }
    if (at == bytes.size()) return {ReadState::More, taken};
    std::size_t n = std::min(piece, bytes.size() - at);
    buffer.append(bytes.substr(at, n));
    at += n;
  }
}

// A request head of exactly `size` bytes, of fields of about 100 bytes.
std::string headOfSize(std::size_t size) {
  std::string h = "GET / HTTP/1.1\r\n";
  while (size - h.size() > 200) h += "X-Field: " + std::string(89, 'v') + "\r\n";
  return h + "Y: " + std::string(size - h.size() - 7, 'v') + "\r\n\r\n";
}

std::string withField(const std::string& line) {
  return "GET / HTTP/1.1\r\nHost: a\r\n" + line + "\r\n\r\n";
}

// The Date header changes every second.
std::string dateless(std::string reply) {
  auto at = reply.find("\r\nDate: ");
  if (at == std::string::npos) return reply;
  at += 8;
  return reply.replace(at, reply.find('\r', at) - at, "*");
}

}  // namespace

TEST(RequestParser, LimitsAreAnsweredAtTheirBoundsHoweverTheBytesArrive) {
  const std::string kib64(64 << 10, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    ReadState state;
  };
  const Case cases[] = {
      {"a field line of 8 KiB", withField("X: " + std::string(8192 - 3, 'v')), ReadState::Done},
      {"a field line over 8 KiB", withField("X: " + std::string(8192 - 2, 'v')),
       ReadState::HeadTooLarge},
      // The sizes the field list itself throws on.
      {"a value of 65,534 bytes", withField("X: " + std::string(65534, 'v')),
       ReadState::HeadTooLarge},
      {"a name of 64 KiB", withField(kib64 + ": v"), ReadState::HeadTooLarge},
      {"a request line of 8 KiB", "GET /" + std::string(8192 - 14, 'p') + " HTTP/1.1\r\n\r\n",
       ReadState::Done},
      {"a request line over 8 KiB", "GET /" + std::string(8192 - 13, 'p') + " HTTP/1.1\r\n\r\n",
       ReadState::HeadTooLarge},
      {"a head of 64 KiB", headOfSize(64 << 10), ReadState::Done},
      {"a head over 64 KiB", headOfSize((64 << 10) + 1), ReadState::HeadTooLarge},
      {"a head of 1 MiB never ended", headOfSize(1 << 20).substr(0, (1 << 20) - 4),
       ReadState::HeadTooLarge},
      {"a declared body over its limit",
       "POST / HTTP/1.1\r\nContent-Length: " + std::to_string((1 << 20) + 1) + "\r\n\r\n",
       ReadState::BodyTooLarge},
      {"a chunked body over its limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
           std::string(1 << 20, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n",
       ReadState::BodyTooLarge},
      {"a chunked body at its limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
           std::string(1 << 20, 'b') + "\r\n0\r\n\r\n",
       ReadState::Done},
      {"a body whose end is unknown", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nx",
       ReadState::BadRequest},
      {"both framings",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       ReadState::BadRequest},
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", ReadState::BadRequest},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1} << 30, std::size_t{1000}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece));
      EXPECT_EQ(readOne(c.bytes, piece).first, c.state);
    }
  }
  // A request ends where its body does; what follows is the next one's.
  const std::string first = "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi";
  for (std::size_t piece : {std::size_t{1} << 30, std::size_t{1}}) {
    auto [state, taken] = readOne(first + "GET /b HTTP/1.1\r\n\r\n", piece);
    EXPECT_EQ(state, ReadState::Done);
    EXPECT_EQ(taken, first.size());
  }
}

TEST(HttpServer, RoutesExactPathsAndAnswers404Otherwise) {
  RunningServer s;
  s.server.handle("/x", [](const Request& req, Response& res) {
    res.body() = std::string(req.method_string()) + " " + req.body();
  });
  s.start();
  int fd = connectTo(s.server.port());
  std::string r =
      roundTrip(fd, "PATCH /x?q=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi", "PATCH hi");
  EXPECT_NE(r.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << r;
  // Same connection: keep-alive.
  r = roundTrip(fd, "GET /x/ HTTP/1.1\r\nHost: a\r\n\r\n", "not found\n");
  EXPECT_NE(r.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\n\r\n404 page not found\n"), std::string::npos);
  ::close(fd);
}

TEST(HttpServer, HeadGetsTheHeadersOfGetAndNoBody) {
  RunningServer s;
  s.server.handle("/x", [](const Request&, Response& res) { res.body() = "hello"; });
  s.start();
  struct Case {
    const char* path;
    const char* status;
    const char* length;
  };
  for (Case c : {Case{"/x", "200 OK", "5"}, Case{"/missing", "404 Not Found", "19"}}) {
    SCOPED_TRACE(c.path);
    int fd = connectTo(s.server.port());
    std::string head =
        roundTrip(fd, std::string("HEAD ") + c.path + " HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n\r\n");
    EXPECT_TRUE(head.starts_with(std::string("HTTP/1.1 ") + c.status + "\r\n")) << head;
    EXPECT_NE(head.find(std::string("Content-Length: ") + c.length + "\r\n"), std::string::npos)
        << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    // The next reply on the kept-alive connection starts clean.
    std::string get = roundTrip(fd, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n\r\nhello");
    EXPECT_TRUE(get.starts_with("HTTP/1.1 200 OK\r\n")) << get;
    ::close(fd);
  }
}

TEST(HttpServer, AcceptedConnectionsCarryKeepAliveAndNoDelay) {
  RunningServer s;
  s.server.handle("/x", [](const Request&, Response& res) { res.body() = "ok"; });
  s.start();
  int fd = connectTo(s.server.port());
  // A reply proves the connection was accepted.
  EXPECT_NE(roundTrip(fd, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n\r\nok").find("200"),
            std::string::npos);
  auto o = testutil::serverEndOptions(::getpid(), fd);
  ASSERT_TRUE(o.found);
  EXPECT_EQ(o.keepAlive, 1);
  EXPECT_EQ(o.keepIdle, 15);
  EXPECT_EQ(o.keepInterval, 15);
  EXPECT_EQ(o.noDelay, 1);
  ::close(fd);
}

TEST(HttpServer, ConnectionCloseIsHonoured) {
  RunningServer s;
  s.server.handle("/x", [](const Request&, Response& res) { res.body() = "ok"; });
  s.start();
  int fd = connectTo(s.server.port());
  std::string r = roundTrip(fd, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\nok")) << r;  // read ended because the server closed
  ::close(fd);
}

TEST(HttpServer, BodiesAboveTheLimitGet413) {
  RunningServer s(ServerOptions{.bodyLimit = 1 << 20});
  bool called = false;
  s.server.handle("/x", [&](const Request&, Response&) { called = true; });
  s.start();
  int fd = connectTo(s.server.port());
  std::string body(std::size_t{(1 << 20) + 1}, 'a');
  std::string r = roundTrip(fd, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(r.find("HTTP/1.1 413 "), std::string::npos) << r.substr(0, 200);
  EXPECT_FALSE(called);
  ::close(fd);
}

TEST(HttpServer, GarbageGets400AndClose) {
  RunningServer s;
  s.start();
  int fd = connectTo(s.server.port());
  std::string r = roundTrip(fd, "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_NE(r.find("HTTP/1.1 400 "), std::string::npos) << r;
  ::close(fd);
}

TEST(HttpServer, TransferEncodingNotEndingInChunkedGets400AndClose) {
  RunningServer s;
  std::atomic<int> served{0};
  s.server.handle("/x", [&](const Request&, Response& res) {
    ++served;
    res.body() = "ok";
  });
  s.start();
  for (const char* te : {"chunked, identity", "identity", "gzip"}) {
    int fd = connectTo(s.server.port());
    // What follows the head would be taken as a second request if the
    // first were read as body-less.
    std::string r =
        roundTrip(fd, std::string("POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ") + te +
                          "\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << te << "\n" << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("200 OK"), std::string::npos) << te << "\n" << r;
    ::close(fd);
  }
  int fd = connectTo(s.server.port());
  std::string r = roundTrip(
      fd, "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "\r\n\r\nok");
  EXPECT_NE(r.find("200 OK"), std::string::npos) << r;
  ::close(fd);
  EXPECT_EQ(served, 1);
}

TEST(HttpServer, ConnectionsAreClosedAtTheirDeadline) {
  using namespace std::chrono_literals;
  RunningServer s(ServerOptions{.headTimeout = 600ms, .idleTimeout = 1500ms});
  s.server.handle("/x", [](const Request&, Response& res) { res.body() = "ok"; });
  s.start();
  auto closedAfter = [](int fd) {
    auto t0 = std::chrono::steady_clock::now();
    char c;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd, &c, 1, 0);
    EXPECT_EQ(n, 0) << "the server should close, not answer";
    return std::chrono::steady_clock::now() - t0;
  };
  int silent = connectTo(s.server.port());
  int trickle = connectTo(s.server.port());
  int kept = connectTo(s.server.port());
  // A head that trickles in keeps no connection beyond the head deadline,
  // however often a byte arrives.
  std::thread trickler([&] {
    const std::string head = "GET /x HTTP/1.1\r\nHost: a\r\nX-Slow: aaaaaaaaaaaaaaaa";
    for (char c : head) {
      if (::send(trickle, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_NE(roundTrip(kept, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n\r\nok").find("200 OK"),
            std::string::npos);
  auto trickleTime = closedAfter(trickle);
  EXPECT_GE(trickleTime, 500ms);
  EXPECT_LT(trickleTime, 1400ms);
  // Silence before the first request and between kept-alive requests ends at
  // the idle deadline.
  auto keptTime = closedAfter(kept);
  EXPECT_GE(keptTime, 200ms);
  EXPECT_LT(closedAfter(silent), 3s);
  trickler.join();
  ::close(silent);
  ::close(trickle);
  ::close(kept);
}

TEST(HttpServer, KeepsServingWithHundredsOfIdleConnections) {
  RunningServer s(ServerOptions{.threads = 2});
  s.server.handle("/x", [](const Request&, Response& res) { res.body() = "ok"; });
  s.start();
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) {
    int fd = connectTo(s.server.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Half of them have sent half a request: they must not hold a thread.
  for (size_t i = 0; i < idle.size(); i += 2)
    (void)::send(idle[i], "GET /x HTTP/1.1\r\n", 17, MSG_NOSIGNAL);
  int fd = connectTo(s.server.port());
  auto t0 = std::chrono::steady_clock::now();
  std::string r = roundTrip(fd, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n\r\nok");
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(r.find("200 OK"), std::string::npos);
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  ::close(fd);
  for (int f : idle) ::close(f);
}

TEST(HttpServer, PortInUseIsReportedLikeAnOperatorExpects) {
  Server a, b;
  ASSERT_EQ(a.listen("127.0.0.1:0"), "");
  std::string addr = "127.0.0.1:" + std::to_string(a.port());
  EXPECT_EQ(b.listen(addr), "listen tcp " + addr + ": bind: address already in use");
}

TEST(HttpServer, AThrowingHandlerGets500AndOneLineAndTheServerServesOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  RunningServer s(ServerOptions{.errorLog = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }});
  s.server.handle("/std", [](const Request&, Response& res) {
    res.set("X-Half", "made");
    throw std::runtime_error("no stream\n2024/01/01 00:00:00 forged");
  });
  s.server.handle("/other", [](const Request&, Response&) { throw 7; });
  s.server.handle("/x", [](const Request&, Response& res) { res.body() = "ok"; });
  s.start();
  int fd = connectTo(s.server.port());
  const std::string k500 =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 26\r\n\r\n"
      "500 Internal Server Error\n";
  // The same connection serves on: the request was read whole.
  for (const char* path : {"/std?id=1", "/other"}) {
    SCOPED_TRACE(path);
    std::string r =
        roundTrip(fd, "GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n\r\n", "Error\n");
    EXPECT_EQ(dateless(r), k500);
  }
  std::string r = roundTrip(fd, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n\r\nok");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  ::close(fd);
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "http: exception serving /std: no stream\\n2024/01/01 00:00:00 forged",
                       "http: exception serving /other: unknown exception"}));
}

// An asynchronous route answers from another thread while its loop serves
// others; a handler that drops its Replier, or throws before sending, gets
// 500 as a throwing Handler does; dispatch() waits for the reply.
TEST(HttpServer, AsynchronousRoutesAnswerLaterWithoutHoldingTheLoop) {
  std::mutex mu;
  std::vector<std::string> lines;
  RunningServer s(ServerOptions{.threads = 1, .errorLog = [&](std::string_view line) {
                                  std::lock_guard lock(mu);
                                  lines.emplace_back(line);
                                }});
  std::mutex heldMu;
  std::vector<std::pair<std::string, Replier>> held;
  s.server.handleAsync("/later", [&](const Request& req, Replier reply) {
    std::lock_guard lock(heldMu);
    held.emplace_back(std::string(req.target()), std::move(reply));
  });
  s.server.handleAsync("/dropped", [](const Request&, Replier) {});
  s.server.handleAsync("/throws", [](const Request&, Replier) { throw std::runtime_error("x"); });
  s.server.handle("/now", [](const Request&, Response& res) { res.body() = "now"; });
  s.start();
  int waiting = connectTo(s.server.port());
  (void)::send(waiting, "GET /later?n=1 HTTP/1.1\r\nHost: a\r\n\r\n", 37, MSG_NOSIGNAL);
  ASSERT_TRUE(testutil::eventually(
      [&] {
        std::lock_guard lock(heldMu);
        return held.size() == 1;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(5)));
  // The one loop serves others while /later waits.
  for (const char* path : {"/now", "/dropped", "/throws"}) {
    SCOPED_TRACE(path);
    int fd = connectTo(s.server.port());
    std::string r = roundTrip(fd, "GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n\r\n",
                              std::string(path) == "/now" ? "\r\n\r\nnow" : "Error\n");
    EXPECT_TRUE(r.starts_with(std::string(path) == "/now" ? "HTTP/1.1 200 OK\r\n"
                                                          : "HTTP/1.1 500 Internal Server Error"))
        << r;
    ::close(fd);
  }
  std::thread([&] {
    std::lock_guard lock(heldMu);
    Response res = held[0].second.response();
    res.body() = "later " + held[0].first;
    held[0].second.send(std::move(res));
    held[0].second.send(Response{});  // a second send is no reply
  }).join();
  std::string r = roundTrip(waiting, "", "later /later?n=1");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_NE(r.find("Content-Length: 16\r\n"), std::string::npos) << r;
  ::close(waiting);
  EXPECT_EQ(s.server.dispatch(Request{bhttp::verb::get, "/dropped", 11}).result_int(), 500);
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, std::vector<std::string>{"http: exception serving /throws: x"});
}
