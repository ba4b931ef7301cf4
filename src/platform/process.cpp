/*
 * Starts child processes and sees to it that they are waited for. run() collects output under an
 * optional deadline and reaps before it returns, startDetached() leaves the pid to a polling
 * thread, and Child hands out lines from a process that it kills and reaps itself. All of them
 * launch through spawn(), where a negative descriptor stands for /dev/null. Waiting is by pid
 * throughout, so no path takes another's exit status. Detached children are collected only once
 * startReaper() has made its thread.
 */
#include "platform/process.hpp"

#include "platform/files.hpp"
#include "platform/threads.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform::process {
namespace {

using files::errnoText;

// Leaves -1 behind, so a second close does nothing and "fd >= 0" can serve as the test for an open
// end.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct WaitStatus {
  int status = -1;
  int signal = 0;
};

// Blocks until the child ends. If waitpid fails for another reason than a signal, the result is
// status -1 with signal 0.
WaitStatus reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return {};
  }
  if (WIFEXITED(st)) return {WEXITSTATUS(st), 0};
  if (WIFSIGNALED(st)) return {-1, WTERMSIG(st)};
  return {};
}

}  // namespace

// Returns the pid, or -1 with `error` set. The descriptors stay the caller's: it must close its
// own copies of any pipe ends it passed.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err, std::string& error) {
  if (argv.empty()) {
    error = "exec: no command";
    return -1;
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    error = "open /dev/null: " + errnoText(errno);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in >= 0 ? in : devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, out >= 0 ? out : devnull, 1);
  posix_spawn_file_actions_adddup2(&fa, err >= 0 ? err : devnull, 2);
  // Nothing of ours (listening sockets, log files) may leak into children,
  // above all not into the detached pushes that outlive us.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // We ignore SIGPIPE ourselves; children must get the defaults back.
  posix_spawnattr_setsigdefault(&attr, &all);
  // A child inherits the calling thread's signal mask; the empty one keeps signals blocked here
  // from staying blocked there.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The pointers refer into argv's strings, which outlive the call; exec needs the closing null.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // A name without a slash is looked up in PATH; one with a slash is run as the path it is.
  bool search = argv[0].find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ)
                  : posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(devnull);
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) {
    if (search && rc == ENOENT)
      error = "exec: \"" + argv[0] + "\": executable file not found in $PATH";
    else
      error = "fork/exec " + argv[0] + ": " + errnoText(rc);
    return -1;
  }
  return pid;
}

// `error` goes first: a run that timed out was also ended by SIGKILL, and should read "timed out
// after 500 ms", not "signal: killed".
std::string Result::describe() const {
  if (!error.empty()) return error;
  if (signal != 0) {
    if (signal == SIGKILL) return "signal: killed";
    return std::string("signal: ") + strsignal(signal);
  }
  if (status != 0) return "exit status " + std::to_string(status);
  return "";
}

Result run(const std::vector<std::string>& argv, const Options& options) {
  Result r;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  bool wantOut = options.stdoutMode != Output::Discard;
  bool wantErr = options.stderrMode == Output::Capture;
  if ((wantOut && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (wantErr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    // errno is read before the closes, which could change it. When only the second pipe failed,
    // the first one is open and is released here.
    r.error = "pipe: " + errnoText(errno);
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    return r;
  }
  int childErr = -1;
  // With stdout discarded there is no pipe to merge into: outPipe[1] is still -1, so stderr goes
  // to /dev/null as well.
  if (options.stderrMode == Output::Merge) childErr = outPipe[1];
  if (wantErr) childErr = errPipe[1];
  pid_t pid = spawn(argv, -1, outPipe[1], childErr, r.error);
  // The write ends must go before reading starts: while this process held one, the pipe would
  // never report its end.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (pid < 0) {
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    return r;
  }

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool timedOut = false;
  char buf[65536];
  // Both pipes are polled together, since a child blocked on a full stderr pipe would never finish
  // the stdout being read. The loop ends when both are closed or time is up.
  while (outPipe[0] >= 0 || errPipe[0] >= 0) {
    pollfd fds[2];
    int n = 0;
    if (outPipe[0] >= 0) fds[n++] = {outPipe[0], POLLIN, 0};
    if (errPipe[0] >= 0) fds[n++] = {errPipe[0], POLLIN, 0};
    // Without a timeout, poll waits as long as it takes.
    int wait = -1;
    if (options.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        timedOut = true;
        break;
      }
      wait = static_cast<int>(left);
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    for (int i = 0; i < n; ++i) {
      // A hang-up is read like data: what is left in the pipe comes first, and then read returns 0
      // and the end is closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool isOut = fds[i].fd == outPipe[0];
      if (got <= 0) {
        closeFd(isOut ? outPipe[0] : errPipe[0]);
        continue;
      }
      (isOut ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
    }
  }
  closeFd(outPipe[0]);
  closeFd(errPipe[0]);
  WaitStatus ws;
  bool reaped = false;
  // Output closed (or never captured): the child may still run past the deadline.
  while (!timedOut && options.timeout.count() > 0) {
    int st = 0;
    // Returns 0 while the child still runs, so the loop looks again every 5 ms until the deadline.
    pid_t got = ::waitpid(pid, &st, WNOHANG);
    if (got == pid) {
      reaped = true;
      if (WIFEXITED(st)) ws = {WEXITSTATUS(st), 0};
      if (WIFSIGNALED(st)) ws = {-1, WTERMSIG(st)};
      break;
    }
    if (got < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child has not been reaped when timedOut is set, so its pid cannot have passed to another
  // process.
  if (timedOut) ::kill(pid, SIGKILL);
  // Without a timeout the polling loop was skipped, and this is where the child's end is awaited.
  if (!reaped) ws = reap(pid);
  r.status = ws.status;
  r.signal = ws.signal;
  r.timedOut = timedOut;
  if (timedOut) r.error = "timed out after " + std::to_string(options.timeout.count()) + " ms";
  return r;
}

namespace {

// Detached children not yet reaped. They are meant to end almost at once (a
// shell that backgrounds its job), but one may linger, so they are polled
// rather than waited for one by one; waitpid(-1) would steal the children
// that run() waits for.
struct Reaper {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pid_t> pending;
  bool running = false;
};

Reaper& reaper() {
  static Reaper& r = *new Reaper;  // the reaper thread outlives main
  return r;
}

// Reaps the children that have ended; the caller holds the reaper's lock.
void reapEnded(std::vector<pid_t>& pending) {
  std::erase_if(pending, [](pid_t pid) {
    int st = 0;
    pid_t got = ::waitpid(pid, &st, WNOHANG);
    // ECHILD means there is no such child to wait for; keeping the pid would have it polled for
    // ever.
    return got == pid || (got < 0 && errno == ECHILD);
  });
}

// Both waits release the lock, which lets startDetached() add a pid. With none pending the thread
// sleeps until notified, otherwise it looks again after at most 20 ms.
void reaperLoop() {
  auto& r = reaper();
  std::unique_lock lock(r.mu);
  for (;;) {
    reapEnded(r.pending);
    if (r.pending.empty())
      r.cv.wait(lock);
    else
      r.cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace

bool startReaper() {
  auto& r = reaper();
  std::lock_guard lock(r.mu);
  // Decided under the lock, so two callers cannot make two threads. After a failure `running`
  // stays false and a later call tries again.
  if (!r.running) r.running = threads::startDetached(reaperLoop);
  return r.running;
}

// An empty result says only that the child was launched; its exit status is not reported.
std::string startDetached(const std::vector<std::string>& argv) {
  std::string error;
  pid_t pid = spawn(argv, -1, -1, -1, error);
  if (pid < 0) return error;
  auto& r = reaper();
  std::lock_guard lock(r.mu);
  r.pending.push_back(pid);
  r.cv.notify_one();
  return "";
}

std::size_t unreapedForTest() {
  auto& r = reaper();
  std::lock_guard lock(r.mu);
  return r.pending.size();
}

// Lifts the soft limit to the hard one, for example from 1024 to 4096, which needs no privilege.
std::string raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return "getrlimit: " + errnoText(errno);
  if (lim.rlim_cur == lim.rlim_max) return "";
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return "setrlimit: " + errnoText(errno);
  return "";
}

Child::~Child() {
  kill();
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), fd_(o.fd_), eof_(o.eof_), buffer_(std::move(o.buffer_)) {
  // The source gives up the child, or its destructor would kill the process that now belongs here.
  o.pid_ = -1;
  o.fd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held so far is ended first; overwriting pid_ and fd_ would leave it unreaped and
    // its pipe open.
    kill();
    pid_ = o.pid_;
    fd_ = o.fd_;
    eof_ = o.eof_;
    buffer_ = std::move(o.buffer_);
    o.pid_ = -1;
    o.fd_ = -1;
  }
  return *this;
}

// Ends any earlier child first. Without mergeStderr the child's stderr goes to /dev/null.
std::string Child::start(const std::vector<std::string>& argv, bool mergeStderr) {
  kill();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe: " + errnoText(errno);
  std::string error;
  pid_t pid = spawn(argv, -1, p[1], mergeStderr ? p[1] : -1, error);
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return error;
  }
  pid_ = pid;
  fd_ = p[0];
  eof_ = false;
  buffer_.clear();
  return "";
}

// Serves buffered lines before it reads more. nullopt with eof_ unset is a timeout, and a partial
// line stays buffered for the next call. Output "a\nb\nc" gives "a", "b" and "c", then nullopt
// with eof_ set.
std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (fd_ < 0) {
      eof_ = true;
      return std::nullopt;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // Zero is let through, so a timeout of 0 can still poll once for output that is ready.
    if (left < 0) return std::nullopt;
    pollfd pfd{fd_, POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return std::nullopt;
    char buf[65536];
    ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      closeFd(fd_);
      if (!buffer_.empty()) {
        // The last line had no line feed: hand it over as it is.
        std::string line = std::move(buffer_);
        // A moved-from string has unspecified content, and leftovers would be taken for output.
        buffer_.clear();
        return line;
      }
      eof_ = true;
      return std::nullopt;
    }
    buffer_.append(buf, static_cast<std::size_t>(got));
  }
}

void Child::kill() {
  closeFd(fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Reaping leaves no zombie, and pid_ = -1 makes a repeated call harmless.
    reap(pid_);
    pid_ = -1;
  }
}

}  // namespace platform::process
