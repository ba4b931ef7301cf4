#include "platform/process.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

using namespace platform::process;
using namespace std::chrono_literals;

TEST(Process, CapturesOutputApartOrMerged) {
  Result r = run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.describe(), "exit status 3");

  Result m = run({"sh", "-c", "echo out; echo err >&2"}, {Output::Capture, Output::Merge, {}});
  EXPECT_EQ(m.out, "out\nerr\n");
  EXPECT_TRUE(m.ok());
}

TEST(Process, ReportsStartFailuresAndSignals) {
  Result r = run({"no-such-program-here"});
  EXPECT_EQ(r.error, "exec: \"no-such-program-here\": executable file not found in $PATH");
  EXPECT_FALSE(r.ok());

  // The sleep outlasts the 100 ms limit, so run kills it; the result then carries both the signal
  // and an error text.
  Result t = run({"sleep", "5"}, {Output::Discard, Output::Discard, 100ms});
  EXPECT_EQ(t.signal, SIGKILL);
  EXPECT_FALSE(t.error.empty());
}

TEST(Process, ChildrenSeeNoDescriptorOfOurs) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  // Both pipe ends are inheritable, so they would show as extra numbers in this listing if the
  // child kept them.
  Result r = run({"sh", "-c", "ls /proc/self/fd"});
  ::close(fds[0]);
  ::close(fds[1]);
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Process, DetachedStartsShareOneReaperAndLeaveNoZombie) {
  ASSERT_TRUE(startReaper());
  std::size_t threads = threadCount();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(startDetached({"/bin/sh", "-c", "sleep 0.3"}), "");
  // A thread per child would show here while they sleep.
  EXPECT_EQ(threadCount(), threads);
  testutil::eventually([] { return unreapedForTest() == 0; }, 10s, 10ms);
  EXPECT_EQ(unreapedForTest(), 0u);
  Result ps = run({"sh", "-c", "ps -o stat= --ppid " + std::to_string(::getpid())});
  EXPECT_EQ(ps.out.find('Z'), std::string::npos) << ps.out;
}

TEST(Process, ChildReadsLinesWithADeadline) {
  Child c;
  ASSERT_EQ(c.start({"sh", "-c", "echo one; sleep 1; printf two"}), "");
  EXPECT_EQ(c.readLine(2s), "one");
  // A missed deadline and the end of output both give nullopt; only eof() tells them apart. The
  // last line, "two", arrives although no newline ends it.
  EXPECT_EQ(c.readLine(50ms), std::nullopt);
  EXPECT_FALSE(c.eof());
  EXPECT_EQ(c.readLine(3s), "two");
  EXPECT_EQ(c.readLine(1s), std::nullopt);
  EXPECT_TRUE(c.eof());
}
