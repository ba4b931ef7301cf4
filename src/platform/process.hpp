#pragma once
// Child processes: posix_spawn with stdin on /dev/null, no inherited
// descriptors beyond 0-2 and default signal dispositions; pipes read through
// poll with deadlines; every child is reaped on every way out.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform::process {

struct Result {
  std::string error;      ///< set when the program could not be started or timed out
  int status = -1;        ///< exit status when the child exited
  int signal = 0;         ///< terminating signal, 0 when it exited
  std::string out;        ///< captured standard output (with standard error when merged)
  std::string err;        ///< captured standard error when captured apart
  bool timedOut = false;  ///< killed on the expiry of Options::timeout

  /// Started, exited with status 0.
  bool ok() const { return error.empty() && signal == 0 && status == 0; }
  /// "" when ok(), else the reason: the start error, "exit status N" or
  /// "signal: killed" (and the like).
  std::string describe() const;
};

enum class Output { Discard, Capture, Merge };

struct Options {
  Output stdoutMode = Output::Capture;
  /// Discard, Capture (apart, into Result::err) or Merge (into Result::out).
  Output stderrMode = Output::Capture;
  /// 0: wait without limit. On expiry the child is killed with signal 9.
  std::chrono::milliseconds timeout{0};
};

/// Runs argv (argv[0] looked up in PATH when it holds no "/") and waits.
Result run(const std::vector<std::string>& argv, const Options& options = {});

/// Makes the thread of the reaper that collects the children startDetached
/// starts; false when no thread could be had. Called once at start, before
/// the first startDetached; later calls only say whether it runs.
bool startReaper();

/// Starts argv with standard input, output and error on /dev/null and returns
/// without waiting. The reaper (startReaper) collects such children soon after
/// they end, so none is left as a zombie and none costs a thread of its own.
/// Returns "" or the start error.
std::string startDetached(const std::vector<std::string>& argv);

/// Detached children started and not yet reaped; for tests.
std::size_t unreapedForTest();

/// Raises this process's soft limit of open descriptors to its hard limit:
/// the default soft limit of 1,024 is soon reached by a daemon with a pipe per
/// stream and a socket per client. Children inherit the raised limit.
/// Returns "" or the error.
std::string raiseDescriptorLimit();

/// A running child whose standard output (and error) can be read line by
/// line. Killing and reaping happen in the destructor when not done before.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// Starts argv with standard output piped (standard error merged into it
  /// when `mergeStderr`, else discarded). Returns "" or the start error.
  std::string start(const std::vector<std::string>& argv, bool mergeStderr = true);

  /// Waits up to `timeout` for the next complete line (without its "\n").
  /// nullopt on time-out; on end of output returns nullopt and sets eof().
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  bool eof() const { return eof_; }

  pid_t pid() const { return pid_; }
  /// Sends signal 9 and reaps.
  void kill();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

/// Spawns argv with the given descriptors for 0, 1 and 2 (-1: /dev/null).
/// Returns the pid or -1 with `error` set. Low-level; prefer the above.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err, std::string& error);

}  // namespace platform::process
