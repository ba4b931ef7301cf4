#pragma once
// Shared pieces of the seatcap tests: captured log lines, a movable steady
// clock, the recorded callback bodies and a raw HTTP client on 127.0.0.1.

#include "platform/clock.hpp"
#include "platform/http_server.hpp"
#include "seatcap.hpp"
#include "viewer_api.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace seatcap_test {

/// Collects the service's log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    seatcap::flushLog();  // lines still queued belong to the test before
    seatcap::setLogSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Lines still queued belong to this test, not to the next capture.
  ~LogCapture() {
    seatcap::flushLog();
    seatcap::setLogSinkForTest({});
  }

  /// Whole lines, head and line feed included; queued lines are written first.
  std::vector<std::string> lines() {
    seatcap::flushLog();
    std::lock_guard lock(mu_);
    return lines_;
  }
  /// The messages: lines without their 20-character time head and line feed.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.substr(20, l.size() - 21));
    return out;
  }
  /// Messages logged since the previous call; waits up to 10 s for at least
  /// `atLeast` of them, as a line may be written just after its reply.
  std::vector<std::string> take(std::size_t atLeast = 0) {
    for (int i = 0; i < 1000 && messages().size() < seen_ + atLeast; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto all = messages();
    std::vector<std::string> fresh(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::size_t seen_ = 0;
};

/// The steady clock, moved by hand; restored when it goes out of scope.
class FakeSteadyClock {
 public:
  FakeSteadyClock() {
    platform::clock::setSteadyNowForTest([this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load()));
    });
  }
  ~FakeSteadyClock() { platform::clock::setSteadyNowForTest({}); }
  void setMillis(std::int64_t ms) { ms_ = ms; }
  std::chrono::steady_clock::time_point at(std::int64_t ms) const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
  }

 private:
  // Starts far from zero so that "20 s ago" is a valid time point.
  std::atomic<std::int64_t> ms_{1'000'000};
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// A callback body recorded from the media server, by file name.
inline std::string srsBody(const std::string& name) {
  std::string text =
      readFile(std::string(TAVRO_SOURCE_DIR) + "/tests/seatcap/srs-hook-bodies/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

inline const std::vector<std::string>& srsBodyNames() {
  static const std::vector<std::string> names = {"on_play-rtmp.json", "on_play-http-flv.json",
                                                 "on_play-hls.json", "on_stop-rtmp.json"};
  return names;
}

using testutil::connectTo;

inline bool sendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

struct Reply {
  std::string raw;  ///< everything received
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  ///< in order
  std::string body;
  bool complete = false;

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
};

/// Reads one reply (headers, then Content-Length bytes of body).
inline Reply readReply(int fd) {
  Reply r;
  char buf[4096];
  std::size_t headerEnd = std::string::npos;
  std::size_t want = 0;
  for (;;) {
    if (headerEnd != std::string::npos && r.raw.size() >= headerEnd + 4 + want) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return r;
    r.raw.append(buf, static_cast<std::size_t>(n));
    if (headerEnd == std::string::npos) {
      headerEnd = r.raw.find("\r\n\r\n");
      if (headerEnd == std::string::npos) continue;
      std::istringstream in(r.raw.substr(0, headerEnd));
      std::getline(in, r.statusLine);
      if (!r.statusLine.empty() && r.statusLine.back() == '\r') r.statusLine.pop_back();
      r.status = std::stoi(r.statusLine.substr(9, 3));
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(": ");
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      }
      want = std::stoul(r.header("Content-Length").empty() ? "0" : r.header("Content-Length"));
    }
  }
  r.body = r.raw.substr(headerEnd + 4, want);
  r.complete = true;
  return r;
}

inline std::string request(const std::string& path, const std::string& body,
                           const std::string& extraHeaders = "",
                           const std::string& method = "POST") {
  return method + " " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

/// One request, as written, on a connection of its own.
inline Reply roundTrip(std::uint16_t port, const std::string& raw) {
  int fd = connectTo(port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  sendAll(fd, raw);
  Reply r = readReply(fd);
  ::close(fd);
  return r;
}

inline Reply post(std::uint16_t port, const std::string& path, const std::string& body,
                  const std::string& extraHeaders = "") {
  return roundTrip(port, request(path, body, extraHeaders));
}

inline Reply get(std::uint16_t port, const std::string& path) {
  return roundTrip(port, request(path, "", "", "GET"));
}

/// The callback routes served on 127.0.0.1 and a free port, on a thread.
class RunningServer {
 public:
  RunningServer() {
    EXPECT_TRUE(seatcap::startViewerApi());
    seatcap::registerRoutes(server_);
    std::string err = server_.listen("127.0.0.1:0");
    EXPECT_EQ(err, "");
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~RunningServer() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  platform::http::Server server_;
  std::thread thread_;
};

/// A HookRequest body with the members that make the keys.
inline std::string hookBody(const std::string& vhost, const std::string& app,
                            const std::string& stream, const std::string& client) {
  return R"({"action":"on_play","client_id":")" + client + R"(","ip":"127.0.0.1","vhost":")" +
         vhost + R"(","app":")" + app + R"(","stream":")" + stream + R"("})";
}

}  // namespace seatcap_test
