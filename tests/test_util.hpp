#pragma once
// Small helpers shared by the tests: temporary folders, captured log output,
// an HTTP server running on 127.0.0.1 for the length of a test, processes
// that a test starts and ends, and promtool's verdict on a metrics text.

#include "platform/http_server.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavro-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

/// A TCP connection to 127.0.0.1:port, or -1. Reads time out after 10 s, so
/// a hung server fails a test instead of hanging it.
inline int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

/// Collects what the code under test writes to standard output.
struct Captured {
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::string& text() {
    static std::string t;
    return t;
  }
  static void sink(std::string_view s) {
    std::lock_guard lock(mu());
    text().append(s);
  }
  static std::string take() {
    std::lock_guard lock(mu());
    std::string t;
    t.swap(text());
    return t;
  }
};

/// A server on 127.0.0.1 with a free port, served on a thread of its own.
class LocalServer {
 public:
  explicit LocalServer(platform::http::ServerOptions o = {.threads = 2}) : server_(o) {}
  platform::http::Server& server() { return server_; }
  void start() {
    if (!server_.listen("127.0.0.1:0").empty()) std::abort();
    thread_ = std::thread([this] { server_.serve(); });
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  ~LocalServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  platform::http::Server server_;
  std::thread thread_;
};

/// Polls `pred` every 100 ms until it holds or `limit` has passed.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

/// A process the test started and must end by its pid, its output appended
/// to a file.
struct Started {
  pid_t pid = -1;
  void start(const std::vector<std::string>& argv, const std::string& output) {
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::string error;
    pid = platform::process::spawn(argv, -1, fd, fd, error);
    ::close(fd);
    ASSERT_GT(pid, 0) << error;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

/// What `promtool check metrics` says of an exposition text: empty when it
/// accepts it without a remark, else its complaint.
inline std::string promtoolComplaint(const std::string& text) {
  TempDir dir;
  writeFile(dir / "metrics.txt", text);
  auto r = platform::process::run(
      {"sh", "-c", "promtool check metrics < '" + (dir / "metrics.txt") + "'"},
      {platform::process::Output::Capture, platform::process::Output::Merge,
       std::chrono::seconds(60)});
  if (r.ok() && r.out.empty()) return "";
  return r.describe() + "\n" + r.out;
}

}  // namespace testutil
