/*
 * Tests the HTTP server at three depths. Parser cases feed byte strings in pieces through
 * readOne(); routing and gate cases call dispatch() on a Server that has no socket; the rest run a
 * server on a free loopback port and talk to it in raw bytes through roundTrip(), or over TLS with
 * curl and openssl. A live test registers its routes first, then calls start(), which serves on a
 * second thread until the RunningServer is destroyed. Handlers and the error log run on other
 * threads than the test, so the log lines and counters they share with it sit behind a mutex or in
 * atomics. Deadline tests set short timeouts and choose their bounds so that the elapsed time
 * tells which timeout ended the connection.
 */
#include "platform/http_server.hpp"

#include "test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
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
  // An empty `out` sends nothing and just goes on reading, which is how a reply still pending from
  // an earlier send is fetched. MSG_NOSIGNAL turns a write to a closed connection into an error;
  // otherwise SIGPIPE would end the whole test program.
  if (!out.empty()) (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[65536];
  // The timeout covers one recv(), not the whole exchange: a peer that falls silent holds the test
  // for five seconds at most, while one that keeps sending restarts the wait with each read.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // End of file, a reset and the timeout all end the loop alike, and the caller gets whatever
    // had arrived by then.
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    // The search covers everything read so far, so a marker split over two reads is still found.
    // Bytes that came in the same read after the marker stay in the result, which lets exact
    // comparisons notice surplus output.
    if (!until.empty() && in.find(until) != std::string::npos) break;
  }
  return in;
}

// Owns a server and the thread that serves it. The destructor stops the server before it joins, as
// serve() would otherwise not return and the join would hang; both happen before the members are
// destroyed, so the thread does not outlive the server it uses.
struct RunningServer {
  Server server;
  std::thread thread;
  explicit RunningServer(ServerOptions o = {}) : server(o) {}
  void start() {
    // Port 0 lets the kernel choose a free port, which tests then read from server.port(). A
    // failed ASSERT leaves start() alone, not the calling test, and the thread is then not
    // started; the destructor's joinable() check covers that case.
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
  // One parser lives through the whole loop, since it carries the state of a half-read request
  // from one feed() to the next. The buffer holds just what it has not consumed yet.
  RequestParser parser(limits);
  std::string buffer;
  std::size_t at = 0, taken = 0;
  for (;;) {
    if (!buffer.empty()) {
      std::size_t used = 0;
      ReadState state = parser.feed(buffer, used);
      // Consumed bytes go and the rest stays in front of the next piece, so the parser can wait
      // for the end of a line without losing its beginning.
      buffer.erase(0, used);
      taken += used;
      if (state != ReadState::More) return {state, taken};
    }
    // Input that runs out is reported as More. A case expecting HeadTooLarge on a head without an
    // end therefore proves that the parser refused it while still reading.
    if (at == bytes.size()) return {ReadState::More, taken};
    std::size_t n = std::min(piece, bytes.size() - at);
    buffer.append(bytes.substr(at, n));
    at += n;
  }
}

// A request head of exactly `size` bytes, of fields of about 100 bytes.
std::string headOfSize(std::size_t size) {
  // The request line takes 16 bytes and each filler field 9 + 89 + 2 = 100. For 65,536 bytes, 654
  // fields leave 120 to fill.
  std::string h = "GET / HTTP/1.1\r\n";
  while (size - h.size() > 200) h += "X-Field: " + std::string(89, 'v') + "\r\n";
  // The last field costs 7 bytes besides its value: "Y: ", its line end and the blank line. With
  // 120 bytes left the value gets 113. The loop leaves more than 100 bytes whenever it has run, so
  // the subtraction cannot wrap; a size below 23 would make it do so.
  return h + "Y: " + std::string(size - h.size() - 7, 'v') + "\r\n\r\n";
}

std::string withField(const std::string& line) {
  return "GET / HTTP/1.1\r\nHost: a\r\n" + line + "\r\n\r\n";
}

// The Date header changes every second.
std::string dateless(std::string reply) {
  // The marker is 8 characters long, so the value starts at at + 8 and runs to the next carriage
  // return. Including the preceding line end keeps the search from matching inside another field's
  // name. A reply without the header comes back unchanged.
  auto at = reply.find("\r\nDate: ");
  if (at == std::string::npos) return reply;
  at += 8;
  return reply.replace(at, reply.find('\r', at) - at, "*");
}

TEST(RequestParser, LimitsAreAnsweredAtTheirBoundsHoweverTheBytesArrive) {
  const std::string kib64(64 << 10, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    ReadState state;
  };
  // Pairs of cases stand one byte either side of a bound. A line is counted without its line end:
  // "X: " and 8,189 letters make 8,192 bytes and pass, one letter more fails. A request line has
  // 14 bytes around its p's, hence 8192 - 14. The whole head is counted with its closing blank
  // line. Chunk size 100000 is hexadecimal for 1,048,576, exactly the body limit, so a further
  // chunk of one byte exceeds it.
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
    // The first size delivers each case in a single read. Seven bytes is shorter than the chunk
    // size line "100000" with its line end, so that line is certain to be split between reads.
    for (std::size_t piece : {std::size_t{1} << 30, std::size_t{1000}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece));
      EXPECT_EQ(readOne(c.bytes, piece).first, c.state);
    }
  }
  // A request ends where its body does; what follows is the next one's.
  const std::string first = "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi";
  // In a single read the buffer already holds the start of the second request, and the parser has
  // to leave it there. A count above first.size() would mean that it swallowed bytes a kept-alive
  // connection still needs.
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
  // The query is no part of the match, so /x?q=1 reaches the route /x. The handler echoes method
  // and body, which shows that any method is passed through and that the two body bytes were read
  // before it ran.
  std::string r =
      roundTrip(fd, "PATCH /x?q=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi", "PATCH hi");
  EXPECT_NE(r.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << r;
  // Same connection: keep-alive.
  r = roundTrip(fd, "GET /x/ HTTP/1.1\r\nHost: a\r\n\r\n", "not found\n");
  // The read stopped at the lower-case "not found" and newline of the body; the status line's "Not
  // Found" cannot match it, so headers and body are both in hand.
  EXPECT_NE(r.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\n\r\n404 page not found\n"), std::string::npos);
  ::close(fd);
}

// A route ending in "/" takes the paths below it; an exact route and a
// longer prefix win, and the prefix alone does not take its parent.
TEST(HttpServer, SubtreeRoutesTakeThePathsBelowThem) {
  Server server;
  // The returned handler captures its own copy of the name, because the parameter is gone by the
  // time a request is dispatched.
  auto named = [](std::string name) {
    return [name](const Request&, Response& res) { res.body() = name; };
  };
  server.handle("/a", named("exact a"));
  server.handleBelow("/a/", named("below a"));
  server.handleBelow("/a/b/", named("below a/b"));
  // An asynchronous handler takes its Response from the Replier, fills it and hands it back
  // through send(). The target is echoed as it came, so %2F shows that routing and handler see the
  // undecoded path.
  server.handleAsyncBelow("/c/", [](const Request& req, Replier reply) {
    Response res = reply.response();
    res.body() = "async " + std::string(req.target());
    reply.send(std::move(res));
  });
  struct Case {
    const char* path;
    const char* body;
  };
  // /a/x?q=/a/b/ stays with /a/, since a prefix in the query does not count. /a/b lacks the final
  // slash of /a/b/ and falls back to the shorter prefix /a/, while /c has no shorter prefix to
  // fall back to and gets 404.
  for (Case c :
       {Case{"/a", "exact a"}, Case{"/a/", "below a"}, Case{"/a/x?q=/a/b/", "below a"},
        Case{"/a/b", "below a"}, Case{"/a/b/c/d", "below a/b"}, Case{"/c/x%2Fy", "async /c/x%2Fy"},
        Case{"/c", "404 page not found\n"}, Case{"/ab", "404 page not found\n"}}) {
    SCOPED_TRACE(c.path);
    // dispatch() runs routing and handler in the calling thread's view as one call, without
    // listen() or a connection. The 11 is the Beast library's notation for HTTP/1.1.
    EXPECT_EQ(server.dispatch(Request{bhttp::verb::get, c.path, 11}).body(), c.body);
  }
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
  // The lengths are those of the bodies a GET would get: "hello" has 5 bytes, and "404 page not
  // found" with its newline has 19.
  for (Case c : {Case{"/x", "200 OK", "5"}, Case{"/missing", "404 Not Found", "19"}}) {
    SCOPED_TRACE(c.path);
    int fd = connectTo(s.server.port());
    std::string head =
        roundTrip(fd, std::string("HEAD ") + c.path + " HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n\r\n");
    EXPECT_TRUE(head.starts_with(std::string("HTTP/1.1 ") + c.status + "\r\n")) << head;
    EXPECT_NE(head.find(std::string("Content-Length: ") + c.length + "\r\n"), std::string::npos)
        << head;
    // A body sent along with the head would show up behind the blank line here. One that arrived
    // later would stand in front of the next reply and fail the starts_with check on the GET
    // below.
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
  // The server runs on a thread of this very process, so the accepted end of the connection is
  // looked up under the test's own process id.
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
  // One byte more than bodyLimit, the smallest body that must be refused before the handler is
  // called.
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
  // In none of these is chunked the last coding, so nothing in the request tells where its body
  // ends.
  for (const char* te : {"chunked, identity", "identity", "gzip"}) {
    int fd = connectTo(s.server.port());
    // What follows the head would be taken as a second request if the
    // first were read as body-less.
    std::string r =
        roundTrip(fd, std::string("POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ") + te +
                          "\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    // rfind() with position 0 looks at the very start and nowhere else, so this holds just when
    // the reply begins with the status line.
    EXPECT_EQ(r.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << te << "\n" << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("200 OK"), std::string::npos) << te << "\n" << r;
    ::close(fd);
  }
  // The accepted counterpart: chunked comes last, so the zero chunk ends the body whatever coding
  // lies beneath. This is the one request the handler counts.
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
  // The two timeouts are far enough apart for a measured time to tell which of them closed a
  // connection.
  RunningServer s(ServerOptions{.headTimeout = 600ms, .idleTimeout = 1500ms});
  s.server.handle("/x", [](const Request&, Response& res) { res.body() = "ok"; });
  s.start();
  // A default argument is evaluated anew at each call, so the clock starts when closedAfter() is
  // entered unless the caller passes an earlier moment. A return of 0 from recv() is an orderly
  // close; a reply byte, a reset or the 10 second timeout fails the expectation.
  auto closedAfter = [](int fd, std::chrono::steady_clock::time_point t0 =
                                    std::chrono::steady_clock::now()) {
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
  // however often a byte arrives. The deadline runs from its first byte,
  // whatever the round trip below takes.
  auto trickleFrom = std::chrono::steady_clock::now();
  // About 50 bytes at one each 100 ms would take some 5 s, well past the head deadline, and the
  // text has no closing blank line, so the request cannot complete. Once the server has closed,
  // send() fails and the thread ends early.
  std::thread trickler([&] {
    const std::string head = "GET /x HTTP/1.1\r\nHost: a\r\nX-Slow: aaaaaaaaaaaaaaaa";
    for (char c : head) {
      if (::send(trickle, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_NE(roundTrip(kept, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n\r\nok").find("200 OK"),
            std::string::npos);
  auto trickleTime = closedAfter(trickle, trickleFrom);
  // The head deadline is 600 ms; 500 leaves some tolerance below it. The upper bound of 1,400 ms
  // lies under the idle timeout of 1,500 ms, so the idle deadline cannot be what closed this
  // connection.
  EXPECT_GE(trickleTime, 500ms);
  EXPECT_LT(trickleTime, 1400ms);
  // Silence before the first request and between kept-alive requests ends at
  // the idle deadline.
  auto keptTime = closedAfter(kept);
  EXPECT_GE(keptTime, 200ms);
  EXPECT_LT(closedAfter(silent), 3s);
  // The thread must have ended before its descriptor is closed, or it could write to a later
  // connection that was given the same number.
  trickler.join();
  ::close(silent);
  ::close(trickle);
  ::close(kept);
}

TEST(HttpServer, KeepsServingWithHundredsOfIdleConnections) {
  RunningServer s(ServerOptions{.threads = 2});
  s.server.handle("/x", [](const Request&, Response& res) { res.body() = "ok"; });
  s.start();
  // Both ends of each connection live in this process, so 500 of them take about 1,000
  // descriptors; the descriptor limit the tests run under needs room for that.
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
  // With two threads and 250 unfinished requests, a server that tied a thread to a connection
  // would have none left to answer. The bound is well below the five seconds after which
  // roundTrip() gives up.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  ::close(fd);
  for (int f : idle) ::close(f);
}

TEST(HttpServer, PortInUseIsReportedLikeAnOperatorExpects) {
  Server a, b;
  ASSERT_EQ(a.listen("127.0.0.1:0"), "");
  // The second server asks for the number the first was actually given, as another port 0 would
  // just yield a different free port.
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
    // A header set before the throw must not leak into the 500 reply. The comparison with the full
    // text of k500 below would show X-Half.
    res.set("X-Half", "made");
    // The text carries a line break followed by something that looks like a log line. The break
    // has to reach the log as a backslash and an n, so that one failure stays one line.
    throw std::runtime_error("no stream\n2024/01/01 00:00:00 forged");
  });
  // An int is not a std::exception and has no what(), so the log line can say no more than
  // "unknown exception".
  s.server.handle("/other", [](const Request&, Response&) { throw 7; });
  s.server.handle("/x", [](const Request&, Response& res) { res.body() = "ok"; });
  s.start();
  int fd = connectTo(s.server.port());
  // The whole reply is compared, header order included. Its length of 26 is the text "500 Internal
  // Server Error" and a newline.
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
  // The server is still running and may write to the log, so the lines are read under the same
  // mutex.
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "http: exception serving /std: no stream\\n2024/01/01 00:00:00 forged",
                       "http: exception serving /other: unknown exception"}));
}

// What seatcap's watchdog reads: every event loop's beat goes on while the
// loops are free, and the oldest stands still while a handler holds one.
TEST(HttpServer, TheOldestLoopBeatFallsBehindWhileAHandlerHoldsItsLoop) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  RunningServer s(ServerOptions{.threads = 2, .headTimeout = 500ms});  // a sweep every 100 ms
  std::atomic<bool> release{false}, holding{false};
  // The handler occupies one of the two loops until it is released. The other goes on beating, so
  // only a figure taken from the oldest beat can reveal the stall.
  s.server.handle("/hold", [&](const Request&, Response&) {
    holding = true;
    while (!release) std::this_thread::sleep_for(10ms);
  });
  s.start();
  // A busy machine may run a loop late now and then; a fresh beat soon is
  // what shows the loops go round.
  auto fresh = [&] { return Clock::now() - s.server.oldestLoopBeat() < 300ms; };
  EXPECT_TRUE(testutil::eventually(fresh, 5s, 10ms));
  int fd = connectTo(s.server.port());
  // The request needs a thread of its own, because roundTrip() waits for a reply that cannot come
  // before release is set below.
  std::thread client([fd] { roundTrip(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n"); });
  // From the moment the handler holds its loop, that loop's beat stands still.
  EXPECT_TRUE(testutil::eventually([&] { return holding.load(); }, 10s, 1ms));
  std::this_thread::sleep_for(700ms);
  // The held loop last beat before the handler set `holding`, so after the 700 ms sleep its beat
  // is at least that old; 500 leaves a margin.
  EXPECT_GE(Clock::now() - s.server.oldestLoopBeat(), 500ms);
  // Release has to come before the join: the client waits for the handler, and the handler waits
  // for this flag. The checks above are EXPECT and not ASSERT, since leaving early would destroy a
  // joinable thread and terminate the program.
  release = true;
  client.join();
  ::close(fd);
  EXPECT_TRUE(testutil::eventually(fresh, 5s, 10ms));
}

// RFC 9112 asks a server to take a target in absolute form; it is served as
// its path and query, whatever the scheme's letter case.
TEST(HttpServer, AbsoluteFormTargetsAreServedAsTheirPath) {
  RunningServer s;
  s.server.handle("/x", [](const Request& req, Response& res) {
    res.body() = std::string(req.target()) + " q=" + queryValue(req.target(), "q").value_or("-");
  });
  s.server.handle("/", [](const Request& req, Response& res) { res.body() = req.target(); });
  s.start();
  struct Case {
    const char* target;
    const char* body;
  };
  for (Case c :
       {Case{"http://a:1/x?q=1", "/x?q=1 q=1"}, Case{"HTTPS://a/x", "/x q=-"},
        Case{"http://a", "/"}, Case{"http://a?q=2", "/?q=2"}, Case{"/x?q=3", "/x?q=3 q=3"}}) {
    SCOPED_TRACE(c.target);
    int fd = connectTo(s.server.port());
    std::string r = roundTrip(
        fd, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_TRUE(r.ends_with(std::string("\r\n\r\n") + c.body)) << r;
    ::close(fd);
  }
  EXPECT_EQ(originForm("http://h/metrics"), "/metrics");
  // The asterisk is neither a path nor in absolute form and passes through unchanged.
  EXPECT_EQ(originForm("*"), "*");
}

// A client that sends "Expect: 100-continue" waits for the interim reply
// before its body; a head refused anyway gets its refusal instead, and an
// expectation the server cannot meet 417.
TEST(HttpServer, ExpectContinueGetsTheInterimReplyOnlyForAnAcceptableHead) {
  RunningServer s(ServerOptions{.bodyLimit = 100});
  std::atomic<int> served{0};
  s.server.handle("/x", [&](const Request& req, Response& res) {
    ++served;
    res.body() = "got " + req.body();
  });
  s.start();
  int fd = connectTo(s.server.port());
  // The body is held back, and comparing the entire text proves that nothing but the interim reply
  // was sent. The capital C in the expectation shows that letter case does not matter.
  std::string r = roundTrip(
      fd, "POST /x HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n",
      "\r\n\r\n");
  EXPECT_EQ(r, "HTTP/1.1 100 Continue\r\n\r\n");
  r = roundTrip(fd, "hi", "got hi");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  // The body with the head: no interim reply is needed, none is sent.
  r = roundTrip(
      fd, "POST /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nyo",
      "got yo");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  ::close(fd);
  struct Case {
    const char* head;
    const char* status;
  };
  // A declared length of 101 is one over the limit. No body bytes are sent in either case, so the
  // refusal has to come from the head alone, and the connection is closed because a body might
  // still follow.
  for (Case c :
       {Case{"Expect: 100-continue\r\nContent-Length: 101\r\n", "HTTP/1.1 413 "},
        Case{"Expect: 200-ok\r\nContent-Length: 2\r\n", "HTTP/1.1 417 Expectation Failed"}}) {
    SCOPED_TRACE(c.head);
    fd = connectTo(s.server.port());
    r = roundTrip(fd, std::string("POST /x HTTP/1.1\r\nHost: a\r\n") + c.head + "\r\n");
    EXPECT_TRUE(r.starts_with(c.status)) << r;
    EXPECT_EQ(r.find("100 Continue"), std::string::npos) << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    ::close(fd);
  }
  EXPECT_EQ(served, 2);
}

// The gate sees every request, unknown paths included, before any handler.
TEST(HttpServer, TheGateRunsBeforeRouting) {
  std::atomic<int> handled{0};
  // Returning true lets the request go on to routing; returning false makes the response, as the
  // gate has filled it, the reply.
  Server server(ServerOptions{.gate = [](const Request& req, Response& res) {
    if (req.find("X-Pass") != req.end()) return true;
    writeUnauthorized(res);
    return false;
  }});
  server.handle("/x", [&](const Request&, Response& res) {
    ++handled;
    res.body() = "ok";
  });
  // Without the header an unknown path gets 401 just like a known one, and 404 appears once the
  // gate has let the request pass. Of the four dispatches one reaches the handler.
  for (const char* path : {"/x", "/nowhere"}) {
    Request req{bhttp::verb::get, path, 11};
    Response res = server.dispatch(req);
    EXPECT_EQ(res.result(), bhttp::status::unauthorized) << path;
    EXPECT_EQ(res[bhttp::field::www_authenticate], "Bearer");
    req.set("X-Pass", "1");
    EXPECT_EQ(server.dispatch(req).result_int(), std::string_view(path) == "/x" ? 200 : 404);
  }
  EXPECT_EQ(handled, 1);
}

// Beyond the cap a new connection is closed at once, with one line a second
// and a count; those already open are served on, and once one ends a new
// one is taken again.
TEST(HttpServer, ConnectionsBeyondTheCapAreClosedAtOnce) {
  std::mutex mu;
  std::vector<std::string> lines;
  RunningServer s(ServerOptions{.errorLog =
                                    [&](std::string_view line) {
                                      std::lock_guard lock(mu);
                                      lines.emplace_back(line);
                                    },
                                .maxConnections = 4});
  s.server.handle("/x", [](const Request&, Response& res) { res.body() = "ok"; });
  s.start();
  // The figure belongs to the process, not to this server, so refusals by servers of other tests
  // may be in it already. The test compares the difference.
  const auto before = connectionFigures().refused;
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connectTo(s.server.port()));
    // Answered: accepted and counted before the next one comes.
    EXPECT_NE(
        roundTrip(held.back(), "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n\r\nok").find("200"),
        std::string::npos);
  }
  for (int i = 0; i < 3; ++i) {
    int extra = connectTo(s.server.port());
    // Closed without a reply (an end of file, or a reset).
    EXPECT_EQ(roundTrip(extra, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"), "");
    ::close(extra);
  }
  EXPECT_EQ(connectionFigures().refused - before, 3u);
  for (int fd : held)
    EXPECT_NE(roundTrip(fd, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n\r\nok").find("200 OK"),
              std::string::npos);
  {
    std::lock_guard lock(mu);
    // The first refusal is logged at once with its count of 1; the other two fall within the same
    // second and add no line, though all three are in the figure above. The address is the one
    // passed to listen(), hence port 0.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "http: connection limit of 4 reached on 127.0.0.1:0: 1 new connection "
                         "closed since the last line"}));
  }
  ::close(held.back());
  // The closed descriptor leaves the list so that the final loop does not close it a second time.
  held.pop_back();
  // The server notices the close in its own time and may refuse a few more attempts until then, so
  // the connection is retried.
  EXPECT_TRUE(testutil::eventually(
      [&] {
        int fd = connectTo(s.server.port());
        bool ok = roundTrip(fd, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n\r\nok").find("200") !=
                  std::string::npos;
        ::close(fd);
        return ok;
      },
      std::chrono::seconds(5)));
  for (int fd : held) ::close(fd);
}

// However high the cap, it stays below the descriptor limit with room for
// the rest of the daemon.
TEST(HttpServer, TheCapKeepsDescriptorsInReserve) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Case {
    rlim_t soft;
    std::size_t cap;
    std::size_t limit;
  };
  // 4,096 descriptors leave 3,072 for connections, 1,024 being kept back, while with 1,500 the
  // limit is half, 750. A cap of 100 lies below the room available and stands as it is.
  for (Case c : {Case{4096, 10000, 3072}, Case{4096, 100, 100}, Case{1500, 10000, 750}}) {
    // A soft limit may not exceed the hard one, so setrlimit() would fail for such a case.
    if (c.soft > saved.rlim_max) continue;
    // The hard limit is kept, as an unprivileged process that lowers it cannot raise it again. The
    // saved soft limit is put back at the end, because it applies to the whole process and later
    // tests open many connections.
    rlimit lowered = saved;
    lowered.rlim_cur = c.soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    Server server(ServerOptions{.maxConnections = 1});
    server.setMaxConnections(c.cap);
    EXPECT_EQ(server.connectionLimit(), c.limit) << c.soft << " " << c.cap;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

namespace {

// The first line of the certificate subject curl shows, e.g. "CN=one".
std::string subjectSeen(const std::string& verbose) {
  auto at = verbose.find("subject: ");
  if (at == std::string::npos) return "";
  at += 9;
  return verbose.substr(at, verbose.find('\n', at) - at);
}

}  // namespace

// TLS 1.2 and 1.3 with a real client; a renewed certificate is served from
// the next connection on; files that cannot serve change nothing.
TEST(HttpServerTls, ServesTlsAndTakesARenewedCertificate) {
  testutil::TestCa ca;
  ca.issue("one");
  ca.issue("two");
  RunningServer s;
  ASSERT_EQ(s.server.setTls(ca.cert("one"), ca.key("one")), "");
  s.server.handle("/x", [](const Request&, Response& res) { res.body() = "ok"; });
  s.start();
  const std::string url = "https://127.0.0.1:" + std::to_string(s.server.port()) + "/x";
  for (const char* version : {"--tlsv1.2", "--tlsv1.3"}) {
    SCOPED_TRACE(version);
    // --tlsv1.2 sets just the lowest version curl accepts, so --tls-max pins the highest too.
    // Skipping the 6 characters "--tlsv" leaves "1.2" for it.
    auto r = testutil::curl({"-v", "--cacert", ca.ca(), version, "--tls-max", version + 6, url});
    EXPECT_TRUE(r.ok()) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nok")) << r.out;
    EXPECT_EQ(subjectSeen(r.out), "CN=one");
  }
  // TLS 1.1 is refused by the server even to a client that allows it.
  auto old = platform::process::run(
      {"sh", "-c",
       "openssl s_client -connect 127.0.0.1:" + std::to_string(s.server.port()) +
           " -tls1_1 -cipher DEFAULT@SECLEVEL=0 </dev/null"},
      {platform::process::Output::Capture, platform::process::Output::Merge,
       std::chrono::seconds(20)});
  EXPECT_FALSE(old.ok()) << old.out;

  testutil::writeFile(ca.dir() / "garbage.pem", "not a certificate\n");
  struct Bad {
    std::string cert, key, error;
  };
  // A key that does not match, a missing file, a file without a certificate, one path without the
  // other, and a directory in place of a file. Each fails with its own message, and the next
  // handshake must still show the first certificate.
  for (const Bad& b : {Bad{ca.cert("one"), ca.key("two"), "key values mismatch"},
                       Bad{ca.dir() / "missing.pem", ca.key("one"), "no such file or directory"},
                       Bad{ca.dir() / "garbage.pem", ca.key("one"), "certificate "},
                       Bad{ca.cert("one"), "", "both files or neither"},
                       Bad{ca.dir().path(), ca.key("one"), "certificate: "}}) {
    SCOPED_TRACE(b.cert + " " + b.key);
    EXPECT_THAT(s.server.setTls(b.cert, b.key), ::testing::HasSubstr(b.error));
  }
  EXPECT_EQ(subjectSeen(testutil::curl({"-v", "--cacert", ca.ca(), url}).out), "CN=one");
  // Here setTls() is called while the server is running; the new certificate needs no restart.
  ASSERT_EQ(s.server.setTls(ca.cert("two"), ca.key("two")), "");
  auto r = testutil::curl({"-v", "--cacert", ca.ca(), url});
  EXPECT_EQ(subjectSeen(r.out), "CN=two") << r.out;
  EXPECT_TRUE(r.out.ends_with("\nok")) << r.out;
}

// Plain HTTP to the TLS port and a handshake that stalls are ended within
// the head's deadline; the server serves on.
TEST(HttpServerTls, HostileHandshakesEndWithinTheDeadline) {
  using namespace std::chrono_literals;
  testutil::TestCa ca;
  ca.issue("one");
  RunningServer s(ServerOptions{.headTimeout = 600ms, .idleTimeout = 1500ms});
  ASSERT_EQ(s.server.setTls(ca.cert("one"), ca.key("one")), "");
  s.server.handle("/x", [](const Request&, Response& res) { res.body() = "ok"; });
  s.start();
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The stalled handshake gives its length of 6 explicitly because the bytes include a zero, at
  // which a plain C string would end.
  for (const Case& c : {Case{"plain HTTP", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"},
                        Case{"stalled handshake", std::string("\x16\x03\x01\x02\x00\x01", 6)},
                        Case{"silence", ""}}) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(s.server.port());
    auto t0 = std::chrono::steady_clock::now();
    std::string r = roundTrip(fd, c.bytes);
    // 1,400 ms is below the idle timeout of 1,500, so even the silent connection must have been
    // ended by the head deadline: before the handshake is done, the longer idle time does not
    // apply.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1400ms);
    EXPECT_EQ(r.find("200 OK"), std::string::npos) << r;
    ::close(fd);
  }
  auto r = testutil::curl(
      {"--cacert", ca.ca(), "https://127.0.0.1:" + std::to_string(s.server.port()) + "/x"});
  EXPECT_EQ(r.out, "ok");
}

}  // namespace
// An asynchronous route answers from another thread while its loop serves
// others; a handler that drops its Replier, or throws before sending, gets
// 500 as a throwing Handler does; dispatch() waits for the reply.
TEST(HttpServer, AsynchronousRoutesAnswerLaterWithoutHoldingTheLoop) {
  std::mutex mu;
  std::vector<std::string> lines;
  // With a single thread there is one loop, so any reply to another request while /later is
  // pending proves that the pending one does not occupy it.
  RunningServer s(ServerOptions{.threads = 1, .errorLog = [&](std::string_view line) {
                                  std::lock_guard lock(mu);
                                  lines.emplace_back(line);
                                }});
  std::mutex heldMu;
  std::vector<std::pair<std::string, Replier>> held;
  // The handler returns without replying. It keeps the Replier by moving it and copies the target
  // into a string, since the request is passed by reference.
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
  // The other requests wait until the Replier is in the list, so that /later is certain to be
  // pending while they are served.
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
  // The reply is sent from a thread that is not the server's, and the join makes sure that both
  // send() calls are over before the socket is read.
  std::thread([&] {
    std::lock_guard lock(heldMu);
    Response res = held[0].second.response();
    res.body() = "later " + held[0].first;
    held[0].second.send(std::move(res));
    held[0].second.send(Response{});  // a second send is no reply
  }).join();
  std::string r = roundTrip(waiting, "", "later /later?n=1");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  // "later /later?n=1" has 16 characters. An empty second reply taking the place of the first
  // would show another length.
  EXPECT_NE(r.find("Content-Length: 16\r\n"), std::string::npos) << r;
  ::close(waiting);
  EXPECT_EQ(s.server.dispatch(Request{bhttp::verb::get, "/dropped", 11}).result_int(), 500);
  std::lock_guard lock(mu);
  // A dropped Replier gives 500 without a log line, over the socket as well as through dispatch();
  // the exception alone is logged.
  EXPECT_EQ(lines, std::vector<std::string>{"http: exception serving /throws: x"});
}
