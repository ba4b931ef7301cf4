// seatcap's /metrics over real HTTP: what each kind of callback counts, the
// present table, promtool's view of the text, and the methods it answers.

#include "metrics.hpp"
#include "seatcap_test_util.hpp"
#include "test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace {

using namespace seatcap_test;
using seatcap::metrics::Counted;
using seatcap::metrics::total;
using ::testing::HasSubstr;
using ::testing::Not;

// The cap of 2 lets a stream hold two clients before the third is refused. The store is reset for
// each test, while the counters are read as running totals, so tests compare differences or read
// the total again.
class SeatcapMetrics : public ::testing::Test {
 protected:
  void SetUp() override { seatcap::resetForTest(2); }
  // Reads the five outcomes a callback can have in these tests, so that one call before and one
  // after a request show which counters moved.
  std::map<Counted, std::uint64_t> totals() const {
    std::map<Counted, std::uint64_t> out;
    for (auto c : {Counted::startAdmitted, Counted::startRepeated, Counted::startRefused,
                   Counted::stop, Counted::badRequest})
      out[c] = total(c);
    return out;
  }
  LogCapture log;
  RunningServer server;
};

TEST_F(SeatcapMetrics, CallbacksAreCountedByOutcome) {
  const std::string start = "/api/v1/on_start", stop = "/api/v1/on_stop";
  struct Case {
    std::string path;
    std::string body;
    int status;
    Counted counted;
  } cases[] = {
      {start, hookBody("v", "live", "s", "a"), 200, Counted::startAdmitted},
      {start, hookBody("v", "live", "s", "b"), 200, Counted::startAdmitted},
      {start, hookBody("v", "live", "s", "c"), 403, Counted::startRefused},
      {start, hookBody("v", "live", "s", "a"), 200, Counted::startRepeated},
      {start, hookBody("v", "live", "t", "a"), 200, Counted::startAdmitted},
      {stop, hookBody("v", "live", "t", "a"), 200, Counted::stop},
      {stop, hookBody("v", "live", "none", "z"), 200, Counted::stop},
      {start, "{", 400, Counted::badRequest},
      {stop, R"({"client_id":1})", 400, Counted::badRequest},
  };
  for (const auto& c : cases) {
    auto before = totals();
    Reply r = post(server.port(), c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    auto after = totals();
    // Exactly one counter may move, and by 1; the other four must stand still. This also catches a
    // request counted under two outcomes.
    for (const auto& [kind, n] : after)
      EXPECT_EQ(n - before[kind], kind == c.counted ? 1u : 0u)
          << c.body << " kind " << static_cast<int>(kind);
  }

  int fd = testutil::connectTo(server.port());
  ASSERT_GE(fd, 0);
  sendAll(fd, request("/metrics", "", "", "GET"));
  Reply r = readReply(fd);
  ::close(fd);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The closing newline keeps "seatcap_clients 2" from matching a value such as 20. The refused
  // and bad-request figures are read from the counters, since other tests in the same process may
  // have added to them.
  for (const std::string& line : std::initializer_list<std::string>{
           "seatcap_clients 2\n",
           "seatcap_streams 1\n",
           "seatcap_max_clients_per_stream 2\n",
           "seatcap_starts_total{result=\"refused\"} " +
               std::to_string(total(Counted::startRefused)) + "\n",
           "seatcap_bad_requests_total " + std::to_string(total(Counted::badRequest)) + "\n",
           "# TYPE seatcap_stops_total counter\n",
           "# TYPE seatcap_log_lines_dropped_total counter\n",
       })
    EXPECT_THAT(r.body, HasSubstr(line));

  EXPECT_EQ(testutil::promtoolComplaint(r.body), "");
}

// What an operator alerts on: the store and each SRS API down, the age of
// each server's last good listing (none before the first), and the
// callbacks answered without the store.
TEST(SeatcapMetricsText, OutagesShow) {
  seatcap::metrics::Health h;
  h.storeUp = false;
  // One fixed instant serves as both the present and the base of the last listing, so the age
  // comes out as exactly 12 however long the test takes.
  h.now = std::chrono::steady_clock::now();
  h.srs = {{"http://127.0.0.1:1985", false, h.now - std::chrono::seconds(12)},
           {"http://10.0.0.7:1985", false, std::nullopt}};
  seatcap::metrics::note(Counted::failOpen, 3);
  std::string text = seatcap::metrics::render(h);
  // The leading newline ties each match to the start of a line, so a comment line or a longer
  // metric name cannot satisfy it.
  for (const std::string& line : std::initializer_list<std::string>{
           "\nseatcap_store_up 0\n",
           "\nseatcap_srs_api_up{server=\"http://127.0.0.1:1985\"} 0\n",
           "\nseatcap_srs_api_up{server=\"http://10.0.0.7:1985\"} 0\n",
           "\nseatcap_srs_last_listing_age_seconds{server=\"http://127.0.0.1:1985\"} 12\n",
           "\nseatcap_fail_open_admissions_total " + std::to_string(total(Counted::failOpen)) +
               "\n",
       })
    EXPECT_THAT(text, HasSubstr(line));
  // A server that has not yet been listed must have no age sample at all, as any number there
  // would read as a real age.
  EXPECT_THAT(text, Not(HasSubstr("age_seconds{server=\"http://10.0.0.7:1985\"}")));
  EXPECT_EQ(testutil::promtoolComplaint(text), "");
}

TEST_F(SeatcapMetrics, OnlyGetAndHeadRead) {
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE"}) {
    int fd = testutil::connectTo(server.port());
    ASSERT_GE(fd, 0);
    // Asking the server to close lets the loop below read to the end of the stream. A HEAD reply
    // may announce a length for a body it does not send, so the length cannot mark its end.
    sendAll(fd, request("/metrics", "", "Connection: close\r\n", method));
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    bool reads = std::string(method) == "GET" || std::string(method) == "HEAD";
    EXPECT_THAT(raw, ::testing::StartsWith(reads ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 405 "))
        << method;
    if (!reads) {
      // The surrounding line breaks make this match the complete header line, so a further method
      // in the list would fail.
      EXPECT_THAT(raw, HasSubstr("\r\nAllow: GET, HEAD\r\n")) << method;
      EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\nMethod not allowed\n")) << method;
    }
    if (std::string(method) == "HEAD") {
      // Ending at the blank line shows that HEAD got the headers and no metrics text after them.
      EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\n"));
    }
  }
}

}  // namespace
