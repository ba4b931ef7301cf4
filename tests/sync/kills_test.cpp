// Killing by process id and by station address, against real processes.

#include "sync/kills.hpp"

#include "tool/kill.hpp"

#include "platform/process.hpp"
#include "test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tavro::sync {
namespace {

using tool::KillProcess;

// A long-lived process whose command line holds `marker`: tail keeps
// retrying a file that never appears.
pid_t startWithMarker(const std::string& marker) {
  std::string error;
  pid_t pid = platform::process::spawn({"tail", "-F", "/dev/null", marker}, -1, -1, -1, error);
  EXPECT_GT(pid, 0) << error;
  return pid;
}

// True once the process has ended (it is then reaped).
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  return testutil::eventually([pid] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, limit,
                              std::chrono::milliseconds(10));
}

void endAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Processes exec a moment after spawn; pkill must see the final command line.
void waitExec(pid_t pid, const std::string& marker) {
  testutil::eventually(
      [&] {
        return testutil::readFile("/proc/" + std::to_string(pid) + "/cmdline").find(marker) !=
               std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(10));
}

TEST(KillPushesByStation, KillsOnlyProcessesHoldingTheAddressAsText) {
  // A unique host keeps these addresses away from every other process.
  std::string base = "rtmp://kill-test-" + std::to_string(::getpid()) + "/live/";
  struct Case {
    std::string key;    // what the target's command line holds, then "?sign=…"
    std::string decoy;  // what the key would also match as a pattern, or as a prefix
  } cases[] = {
      {"a.b", "aXb"}, {"a+b", "aab"}, {"a*b", "zb"},  {"(a|c)", "a"}, {"a[0-9]", "a5"},
      {"x{2}", "xx"}, {"a?b", "ab"},  {"a$b^c", "a"}, {"a\\d", "ad"}, {"abc", "abcd"},
  };
  std::vector<std::string> stations;
  std::vector<pid_t> targets, decoys;
  for (const auto& c : cases) {
    std::string target = base + c.key + "?sign=00&t=1&sync_version=2";
    std::string decoy = base + c.decoy + "?sign=00&t=1&sync_version=2";
    targets.push_back(startWithMarker(target));
    decoys.push_back(startWithMarker(decoy));
    waitExec(targets.back(), target);
    waitExec(decoys.back(), decoy);
    stations.push_back("  " + base + c.key + " \n");
  }
  // One scan for all of them.
  EXPECT_EQ(KillPushesByStation(stations), std::vector<std::string>(stations.size()));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(endsWithin(targets[i], std::chrono::seconds(5))) << cases[i].key;
    EXPECT_FALSE(endsWithin(decoys[i], std::chrono::milliseconds(50))) << cases[i].key;
    endAndReap(targets[i]);
    endAndReap(decoys[i]);
  }
  std::string nobody = base + "nobody";
  EXPECT_EQ(KillPushesByStation({" \t\n", "", nobody + "  "}),
            (std::vector<std::string>{"key is empty", "key is empty",
                                      "no process found containing: " + nobody}));
}

TEST(KillProcess, KillsByPidAndReportsFailures) {
  std::string marker = "kill-test-pid-" + std::to_string(::getpid());
  pid_t pid = startWithMarker(marker);
  EXPECT_EQ(KillProcess(std::to_string(pid)), "");
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);

  // A pid that is certainly gone now: the one just reaped.
  std::string err = KillProcess(std::to_string(pid));
  EXPECT_EQ(err, "failed to kill process " + std::to_string(pid) + ": no such process, output: ");
  for (std::string bad : {"not-a-pid", "0", "-1", "99999999999"})
    EXPECT_EQ(KillProcess(bad), "failed to kill process " + bad + ": invalid process id, output: ");
}

}  // namespace
}  // namespace tavro::sync
