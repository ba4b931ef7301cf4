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
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

/// The socket options of a server's end of a connection, as the server set
/// them: read from a copy of the server's own descriptor.
struct SocketOptions {
  bool found = false;
  int keepAlive = -1, keepIdle = -1, keepInterval = -1, noDelay = -1;
};

/// Finds, among the descriptors of process `pid` (which may be this one),
/// the server's end of the connection `clientFd`: the socket whose peer port
/// is the client's own port.
inline SocketOptions serverEndOptions(pid_t pid, int clientFd) {
  SocketOptions o;
  sockaddr_storage mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return o;
  auto portOf = [](const sockaddr_storage& a) {
    return a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                  : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
  };
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return o;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    int target = std::atoi(e.path().filename().c_str());
    int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) continue;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    bool match = fd != clientFd &&
                 ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 &&
                 portOf(peer) == portOf(mine);
    if (match) {
      auto get = [fd](int level, int name) {
        int v = -1;
        socklen_t l = sizeof v;
        ::getsockopt(fd, level, name, &v, &l);
        return v;
      };
      o = {true, get(SOL_SOCKET, SO_KEEPALIVE), get(IPPROTO_TCP, TCP_KEEPIDLE),
           get(IPPROTO_TCP, TCP_KEEPINTVL), get(IPPROTO_TCP, TCP_NODELAY)};
    }
    ::close(fd);
    if (match) break;
  }
  ::close(pidfd);
  return o;
}

/// The soft and hard "Max open files" of a running process, from /proc.
inline std::pair<std::string, std::string> openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

/// A TCP port on 127.0.0.1 that was free when asked, for a program that binds
/// it a moment later. It is taken below the kernel's ephemeral range, so the
/// outgoing connections of tests running beside this one cannot take it in
/// that moment; a port the kernel hands out for `bind(0)` could be.
inline std::uint16_t freePort() {
  auto bindable = [](std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ok ? ntohs(a.sin_port) : std::uint16_t{0};
  };
  unsigned low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (low > 12000) {
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<unsigned> below(10000, low - 1);
    for (int i = 0; i < 200; ++i)
      if (auto port = bindable(static_cast<std::uint16_t>(below(pick)))) return port;
  }
  return bindable(0);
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

/// Polls `pred` every `poll` until it holds or `limit` has passed.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(100)) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(poll);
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

/// An operator's command run as a shell line, under strace: its status,
/// its output, and every system call it made that opens a port, makes a
/// folder or opens a file for writing (none, for a command that only reads).
struct Traced {
  int status = -1;
  std::string out;
  std::vector<std::string> sideEffects;

  std::vector<std::string> lines() const {
    std::vector<std::string> got;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) got.push_back(l);
    return got;
  }
};
inline Traced traced(const std::string& shellLine) {
  TempDir dir;
  std::string trace = dir / "trace";
  auto r = platform::process::run(
      // The sanitizers' leak check does not work under ptrace.
      {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-e", "signal=none", "-o",
       trace, "-e",
       "trace=bind,listen,mkdir,mkdirat,creat,open,openat,rename,renameat,renameat2,unlink,"
       "unlinkat",
       "/bin/sh", "-c", shellLine + " 2>&1; echo status=$?"},
      {platform::process::Output::Capture, platform::process::Output::Discard,
       std::chrono::seconds(60)});
  Traced t;
  auto at = r.out.rfind("status=");
  if (at == std::string::npos) return t;
  t.status = std::atoi(r.out.c_str() + at + 7);
  t.out = r.out.substr(0, at);
  std::istringstream lines(readFile(trace));
  for (std::string l; std::getline(lines, l);) {
    bool opens = l.find("open") != std::string::npos;
    if (l.find("+++ ") != std::string::npos) continue;  // an exit
    // Reading a file or a library is no side effect.
    if (opens && l.find("O_WRONLY") == std::string::npos && l.find("O_RDWR") == std::string::npos &&
        l.find("O_CREAT") == std::string::npos)
      continue;
    if (l.find("\"/dev/null\"") != std::string::npos) continue;
    t.sideEffects.push_back(l);
  }
  return t;
}

/// A certificate authority made by openssl for one test, and the server
/// certificates it signs: <name>.pem and <name>.key for 127.0.0.1 and
/// localhost, subject CN=<name>. EC keys, so that making them takes
/// milliseconds.
class TestCa {
 public:
  TestCa() {
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
       "-out ca.pem -days 2 -subj /CN=tavro-test-ca");
  }
  std::string ca() const { return dir_ / "ca.pem"; }
  std::string cert(const std::string& name) const { return dir_ / (name + ".pem"); }
  std::string key(const std::string& name) const { return dir_ / (name + ".key"); }
  void issue(const std::string& name) {
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
       ".key -out " + name + ".csr -subj /CN=" + name +
       " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > " + name +
       ".ext && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial " +
       "-days 2 -out " + name + ".pem -extfile " + name + ".ext");
  }
  const TempDir& dir() const { return dir_; }

 private:
  void sh(const std::string& line) {
    auto r = platform::process::run({"sh", "-c", "cd '" + dir_.path() + "' && " + line},
                                    {platform::process::Output::Capture,
                                     platform::process::Output::Merge, std::chrono::seconds(60)});
    ASSERT_TRUE(r.ok()) << line << "\n" << r.describe() << "\n" << r.out;
  }
  TempDir dir_;
};

/// curl with `args` (its verbose lines and errors merged into the output),
/// ended after 20 s.
inline platform::process::Result curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "20"});
  return platform::process::run(args, {platform::process::Output::Capture,
                                       platform::process::Output::Merge, std::chrono::seconds(30)});
}

}  // namespace testutil
