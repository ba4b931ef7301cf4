#pragma once
// A stand-in for the service manager's side of sd_notify: the datagram
// socket a daemon started with NOTIFY_SOCKET sends its states to, and the
// start of a daemon as its unit starts it (SIGHUP blocked through env).

#include "platform/process.hpp"
#include "test_util.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

class NotifySocket {
 public:
  NotifySocket() {
    path_ = dir_ / "notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  /// Starts `argv` with NOTIFY_SOCKET naming this socket and, when
  /// `watchdogUsec` is not 0, WATCHDOG_USEC set to it.
  std::string start(platform::process::Child& child, const std::vector<std::string>& argv,
                    long watchdogUsec = 0) {
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    if (watchdogUsec) ::setenv("WATCHDOG_USEC", std::to_string(watchdogUsec).c_str(), 1);
    std::string err = child.start(argv);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    return err;
  }

  /// The next state sent, waiting up to `within`.
  std::optional<std::string> next(std::chrono::milliseconds within) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  /// Reads states until one starts with `prefix`; that one, or nullopt after
  /// `within`. The states passed over are appended to `seen` when given.
  std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds within,
                                     std::vector<std::string>* seen = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto s = next(left);
      if (!s) return std::nullopt;
      if (s->starts_with(prefix)) return s;
      if (seen) seen->push_back(*s);
    }
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

/// The launcher the units put before each daemon: SIGHUP blocked from the
/// exec on, until the daemon's handler takes it.
inline std::vector<std::string> asTheUnitStartsIt(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/env", "--block-signal=HUP"});
  return argv;
}

/// Waits (spinning, up to 2 s) until `pid` runs the executable `exe`, the
/// daemon's own first instant after the launcher's exec. False if it never
/// does.
inline bool waitUntilRunning(pid_t pid, const std::string& exe) {
  std::error_code ec;
  auto want = std::filesystem::canonical(exe, ec);
  auto link = "/proc/" + std::to_string(pid) + "/exe";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline)
    if (std::filesystem::read_symlink(link, ec) == want) return true;
  return false;
}

}  // namespace testutil
