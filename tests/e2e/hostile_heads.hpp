#pragma once
// Request heads and bodies past every limit, sent to a daemon's HTTP port:
// each must be answered with its status and a close, and the daemon must
// serve the next request.

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

namespace hostile {

// Sends `bytes` on a fresh connection while reading the reply, and returns
// what came before the daemon closed. The daemon may answer before it has
// read everything: the sending goes on beside the reading.
inline std::string exchange(std::uint16_t port, const std::string& bytes) {
  int fd = testutil::connectTo(port);
  if (fd < 0) return "no connection";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::thread sender([&] {
    for (std::size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
  std::string in;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  sender.join();
  ::close(fd);
  // The Date header changes every second.
  if (auto at = in.find("\r\nDate: "); at != std::string::npos) {
    at += 8;
    in.replace(at, in.find('\r', at) - at, "*");
  }
  return in;
}

inline std::string refusal(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Date: *\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

/// Sends each hostile request for `path` to `port` and checks the exact
/// answer; after each, `healthy` (a request that closes its connection) must
/// get "200 OK".
inline void expectEveryLimitAnswered(std::uint16_t port, const std::string& path,
                                     const std::string& healthy) {
  const std::string head = "GET " + path + " HTTP/1.1\r\nHost: a\r\n";
  const std::string k431 =
      refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large\n");
  std::string kibFields, smallFields;
  for (int i = 0; i < 1024; ++i)
    kibFields += "X-K" + std::to_string(i) + ": " + std::string(1000, 'k') + "\r\n";
  for (int i = 0; i < 5000; ++i) smallFields += "X-S" + std::to_string(i) + ": small\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string reply;
  };
  const Case cases[] = {
      {"a field value of 64 KiB", head + "X-Big: " + std::string(64 << 10, 'v') + "\r\n\r\n", k431},
      {"a field name of 64 KiB", head + std::string(64 << 10, 'N') + ": v\r\n\r\n", k431},
      {"a head of 1 MiB in fields of 1 KiB", head + kibFields + "\r\n", k431},
      {"a request line of 1 MiB", "GET /" + std::string(1 << 20, 'p') + " HTTP/1.1\r\n\r\n", k431},
      {"many small fields past the head limit", head + smallFields + "\r\n", k431},
      {"a body over its limit",
       "POST " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(2 << 20) +
           "\r\n\r\n" + std::string(2 << 20, 'b'),
       refusal("413 Payload Too Large", "http: request body too large\n")},
      {"a chunked body over its limit",
       "POST " + path + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
           "200000\r\n" + std::string(2 << 20, 'b') + "\r\n0\r\n\r\n",
       refusal("413 Payload Too Large", "http: request body too large\n")},
      {"a body whose end is unknown",
       "POST " + path + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nbody",
       refusal("400 Bad Request", "400 Bad Request\n")},
      {"an expectation no server meets",
       "POST " + path + " HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\n",
       refusal("417 Expectation Failed", "417 Expectation Failed\n")},
      {"a body over its limit that waits for 100 Continue",
       "POST " + path + " HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(2 << 20) + "\r\n\r\n",
       refusal("413 Payload Too Large", "http: request body too large\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = exchange(port, c.bytes);
    EXPECT_EQ(reply, c.reply);
    std::string next = exchange(port, healthy);
    EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next.substr(0, 300);
  }
  // The healthy request in absolute form, as a proxy-minded client sends it.
  auto line = healthy.find(' ') + 1;
  std::string absolute =
      hostile::exchange(port, healthy.substr(0, line) + "http://a" + healthy.substr(line));
  EXPECT_TRUE(absolute.starts_with("HTTP/1.1 200 OK\r\n")) << absolute.substr(0, 300);
  // And with a body that waits for the interim reply.
  int fd = testutil::connectTo(port);
  ASSERT_GE(fd, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto lineEnd = healthy.find("\r\n") + 2;
  std::string withExpect = healthy.substr(0, lineEnd) +
                           "Expect: 100-continue\r\nContent-Length: 2\r\n" +
                           healthy.substr(lineEnd);
  auto recvAll = [&](std::size_t atLeast) {
    std::string in;
    char buf[4096];
    while (in.size() < atLeast) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
  };
  ASSERT_EQ(::send(fd, withExpect.data(), withExpect.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(withExpect.size()));
  EXPECT_EQ(recvAll(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(::send(fd, "{}", 2, MSG_NOSIGNAL), 2);
  std::string final = recvAll(std::size_t(-1));
  EXPECT_TRUE(final.starts_with("HTTP/1.1 200 OK\r\n")) << final.substr(0, 300);
  ::close(fd);
}

}  // namespace hostile
