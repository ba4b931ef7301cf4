// Killing by process id and by command-line text, against real processes.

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

namespace tavro::tool {
namespace {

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
      std::chrono::seconds(2), std::chrono::milliseconds(10));
}

TEST(EscapeERE, EscapesEveryMetacharacter) {
  EXPECT_EQ(escapeERE("rtmp://h:1935/live/a.b"), "rtmp://h:1935/live/a\\.b");
  EXPECT_EQ(escapeERE(".?*+^$()[]{}|\\"), "\\.\\?\\*\\+\\^\\$\\(\\)\\[\\]\\{\\}\\|\\\\");
  EXPECT_EQ(escapeERE("plain-text_0/:=&#"), "plain-text_0/:=&#");
  EXPECT_EQ(escapeERE(""), "");
}

TEST(KillProcessByKey, KillsOnlyProcessesHoldingTheKeyAsText) {
  // A unique host keeps these keys away from every other process.
  std::string base = "rtmp://kill-test-" + std::to_string(::getpid()) + "/live/";
  struct Case {
    std::string key;    // what the target's command line holds, then "?sign=…"
    std::string decoy;  // what the key would also match as a regular expression
  } cases[] = {
      {"a.b", "aXb"}, {"a+b", "aab"}, {"a*b", "zb"},  {"(a|c)", "a"}, {"a[0-9]", "a5"},
      {"x{2}", "xx"}, {"a?b", "ab"},  {"a$b^c", "a"}, {"a\\d", "ad"},
  };
  for (const auto& c : cases) {
    std::string target = base + c.key + "?sign=00&t=1&sync_version=2";
    std::string decoy = base + c.decoy + "?sign=00&t=1&sync_version=2";
    pid_t t = startWithMarker(target);
    pid_t d = startWithMarker(decoy);
    waitExec(t, target);
    waitExec(d, decoy);
    EXPECT_EQ(KillProcessByKey("  " + base + c.key + " \n"), "") << c.key;
    EXPECT_TRUE(endsWithin(t, std::chrono::seconds(5))) << c.key;
    EXPECT_FALSE(endsWithin(d, std::chrono::milliseconds(100))) << c.key;
    endAndReap(t);
    endAndReap(d);
  }
}

TEST(KillProcessByKey, ReportsEmptyKeysAndMisses) {
  EXPECT_EQ(KillProcessByKey(" \t\n"), "key is empty");
  EXPECT_EQ(KillProcessByKey(""), "key is empty");
  std::string key = "rtmp://kill-test-" + std::to_string(::getpid()) + "/live/nobody";
  EXPECT_EQ(KillProcessByKey(key + "  "), "no process found containing: " + key);
}

TEST(KillPushByStation, KillsThatStationsPushOnly) {
  std::string base = "rtmp://kill-test-" + std::to_string(::getpid()) + "/live/";
  std::string target = base + "abc?sign=00&t=1&sync_version=2";
  std::string longer = base + "abcd?sign=00&t=1&sync_version=2";
  pid_t t = startWithMarker(target);
  pid_t d = startWithMarker(longer);
  waitExec(t, target);
  waitExec(d, longer);
  EXPECT_EQ(KillPushByStation(base + "abc"), "");
  EXPECT_TRUE(endsWithin(t, std::chrono::seconds(5)));
  EXPECT_FALSE(endsWithin(d, std::chrono::milliseconds(100)));
  EXPECT_EQ(KillPushByStation(base + "abc"), "no process found containing: " + base + "abc");
  EXPECT_EQ(KillPushByStation(" "), "key is empty");
  endAndReap(t);
  endAndReap(d);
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
  EXPECT_THAT(err, ::testing::StartsWith("failed to kill process " + std::to_string(pid) +
                                         ": exit status 1, output: "));
  EXPECT_THAT(err, ::testing::HasSubstr("No such process"));
  EXPECT_THAT(KillProcess("not-a-pid"),
              ::testing::StartsWith("failed to kill process not-a-pid: exit status "));
}

}  // namespace
}  // namespace tavro::tool
