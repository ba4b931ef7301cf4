#include "tool/device.hpp"

#include "test_util.hpp"
#include "tool/logger.hpp"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <functional>
#include <limits>

using namespace tavro::tool;
using testutil::Captured;

namespace {

const std::string kHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// Puts rx in the first of eight receive columns and tx in the ninth column, where the transmit
// half starts. Both are strings so that a case can pass a malformed or signed field.
std::string netDevLine(const std::string& name, const std::string& rx, const std::string& tx) {
  return "  " + name + ": " + rx + " 10 0 0 0 0 0 0 " + tx + " 20 0 0 0 0 0 0\n";
}

TEST(NetDev, CountersFromTheColumnsTheHeaderNames) {
  struct Case {
    const char* what;
    std::string text;
    std::string name;
    std::uint64_t rx, tx;
  };
  // Columns are found through the header: the first one whose name ends in "bytes" is received,
  // the last one is transmitted. With "bytes packets|bytes packets" and values 1 2 3 4 that gives
  // 1 and 3; with a third such column, wire_bytes, the fifth value wins over tx_bytes. A bad or
  // absent field gives 0 without spoiling the other one, and "-1" wraps to 2^64-1.
  const Case cases[] = {
      {"usual layout", kHeader + netDevLine("lo", "7", "7") + netDevLine("eth0", "1000", "5000"),
       "eth0", 1000, 5000},
      {"name touching its first number",
       kHeader + "  eth0:1000 10 0 0 0 0 0 0 5000 20 0 0 0 0 0 0\n", "eth0", 1000, 5000},
      {"eth1 beside eth10 and veth1a2b3c4",
       kHeader + netDevLine("eth10", "111", "222") + netDevLine("veth1a2b3c4", "333", "444") +
           netDevLine("eth1", "555", "666"),
       "eth1", 555, 666},
      {"no header", netDevLine("eth0", "1000", "5000"), "eth0", 0, 0},
      {"line before the header", netDevLine("eth0", "1000", "5000") + kHeader, "eth0", 0, 0},
      {"a field that is not a number", kHeader + netDevLine("eth0", "12x", "5000"), "eth0", 0,
       5000},
      {"a signed field", kHeader + netDevLine("eth0", "+42", "-1"), "eth0", 42,
       18446744073709551615u},
      {"missing interface", kHeader + netDevLine("eth0", "1000", "5000"), "eth9", 0, 0},
      {"a short line", kHeader + "  eth0: 1000 10\n", "eth0", 1000, 0},
      {"other columns in the header", " face |bytes packets|bytes packets\n  eth0: 1 2 3 4 5 6\n",
       "eth0", 1, 3},
      {"last bytes column is the transmit one",
       " face |rx_bytes packets|tx_bytes errs|wire_bytes\n  eth0: 1 2 3 4 5\n", "eth0", 1, 5},
      {"no line end at the end", kHeader + "  eth0: 9 0 0 0 0 0 0 0 8", "eth0", 9, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Flow f = flowFromNetDev(c.text, c.name);
    EXPECT_EQ(f.received, c.rx);
    EXPECT_EQ(f.transmitted, c.tx);
  }
}

class BandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setStdoutSinkForTest(&Captured::sink);
    // The whole name has to match, so eth1 must not pick up the counters of eth10 or veth1a2b3c4,
    // which come before it in the text.
    Captured::take();
    setNetDevPathForTest(path);
  }
  void TearDown() override {
    setStdoutSinkForTest(nullptr);
    setNetDevPathForTest("");
    setPauseForTest(nullptr);
  }
  // The counters before the pause and, written by the pause, after it.
  void counters(const std::string& before, const std::string& after) {
    testutil::writeFile(path, kHeader + before);
    // `after` is captured by value because the pause runs inside ethBand, when the arguments of
    // counters() are gone. The captured `this` stays valid since TearDown clears the pause before
    // the fixture is destroyed.
    setPauseForTest([this, after] { testutil::writeFile(path, kHeader + after); });
  }
  // Must stay declared before `path`, whose initializer uses it; members are initialized in
  // declaration order.
  testutil::TempDir dir;
  std::string path = dir / "dev";
};

TEST_F(BandTest, KilobytesPerSecondOverThePause) {
  // Received grows by 500000 bytes, which is 500 kilobytes of 1000. Transmitted grows by 999,
  // which truncates to 0. The unchanged eth1 line shows that interfaces are not summed.
  counters(netDevLine("eth0", "3000000", "1000") + netDevLine("eth1", "1", "1"),
           netDevLine("eth0", "3500000", "1999") + netDevLine("eth1", "1", "1"));
  EXPECT_EQ(ethBand("eth0"), std::make_pair(std::int64_t{500}, std::int64_t{0}));

  // A counter that went back wraps modulo 2^64 for one pass.
  counters(netDevLine("eth0", "3500000", "0"), netDevLine("eth0", "3000000", "0"));
  // 2^64 - 500000 is 18446744073709051616, and dividing by 1000 drops the last three digits. The
  // quotient fits in a signed 64-bit value.
  EXPECT_EQ(ethBand("eth0").first, 18446744073709051);
  EXPECT_EQ(Captured::take(), "");
}

TEST_F(BandTest, ReadErrorsGoToStandardOutput) {
  counters(netDevLine("eth0", "1", "1"), "");
  // Replaces the pause that counters() has just installed. The first ethBand call thus reads the
  // file once and fails on the second reading, while the next call fails on its first. Both must
  // give zeros and exactly one line.
  setPauseForTest([this] { std::remove(path.c_str()); });
  EXPECT_EQ(ethBand("eth0"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  std::string line = "open " + path + ": no such file or directory\n";
  EXPECT_EQ(Captured::take(), line);
  EXPECT_EQ(ethBand("eth0"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(Captured::take(), line);
}

TEST(NetSampler, NothingPublishedBeforeTheFirstPassAndEveryInterfaceAfterIt) {
  // The pointer must be usable before anything was published, so it leads to an empty list and is
  // not null. This holds only while no earlier test in the process leaves a list behind.
  EXPECT_TRUE(CurNets()->empty());
  // An empty function takes the place of the wait between the two readings.
  setPauseForTest([] {});
  auto list = calNet();
  setPauseForTest(nullptr);
  ASSERT_FALSE(list.empty());
  bool sawLoopback = false;
  for (const auto& n : list) sawLoopback |= n.NetCard == "lo";
  EXPECT_TRUE(sawLoopback);

  setNetInfosForTest(list);
  auto published = CurNets();
  setNetInfosForTest({});
  // A list taken stays as it was after a newer one is published.
  EXPECT_EQ(published->size(), list.size());
}

TEST(CpuFormula, BusyShareOfAllTimeBetweenTwoReadings) {
  struct Case {
    const char* what;
    const char* first;
    const char* second;
    std::optional<std::int64_t> percent;
  };
  const Case cases[] = {
      {"half busy", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 1 1 1\n",
       "cpu  150 0 150 900 0 0 0 0 0 0\ncpu0 1 1 1 1\n", 50},
      {"iowait counts as idle", "cpu  100 0 0 100 100 0 0 0 0 0\n",
       "cpu  125 0 0 150 125 0 0 0 0 0\n", 25},
      {"guest time is in user time already", "cpu  100 0 0 100 0 0 0 0 50 0\n",
       "cpu  200 0 0 200 0 0 0 0 100 0\n", 50},
      {"irq, softirq and steal are busy", "cpu  0 0 0 0 0 0 0 0 0 0\n",
       "cpu  0 0 0 10 0 10 10 10 0 0\n", 75},
      {"truncated, not rounded", "cpu  0 0 0 0\n", "cpu  2 0 0 1\n", 66},
      {"busy did not grow", "cpu  100 0 0 100\n", "cpu  100 0 0 300\n", 0},
      {"all did not grow", "cpu  100 0 0 300\n", "cpu  200 0 0 200\n", 100},
      {"older kernel with fewer columns", "cpu  10 10 10 10\n", "cpu  20 20 20 40\n", 50},
      {"no aggregate line", "cpu0 1 2 3 4\n", "cpu0 1 2 3 4\n", std::nullopt},
      {"a field that is not a number", "cpu  1 x 3 4\n", "cpu  5 6 7 8\n", std::nullopt},
      {"counters that are no numbers the kernel writes", "cpu  nan 0 0 inf\n", "cpu  inf 0 0 inf\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cpuFromStat(c.first, c.second), c.percent);
  }
}

TEST(MemoryAndDisk, FiguresFromTheKernelCounters) {
  const char* meminfo =
      "MemTotal:        8000000 kB\nMemFree:         1000000 kB\nMemAvailable:    5000000 kB\n"
      "Buffers:          500000 kB\nCached:          2000000 kB\nSwapCached:            0 kB\n"
      "SReclaimable:     500000 kB\n";
  Usage m = memoryFromMeminfo(meminfo);
  EXPECT_EQ(m.total, 7812);
  EXPECT_EQ(m.used, 3906);
  EXPECT_EQ(m.percent, 50);
  Usage none = memoryFromMeminfo("");
  EXPECT_EQ(none.total + none.used + none.percent, 0);
  // Figures past what 64 bits hold in bytes, or below 0, stay in range.
  Usage huge = memoryFromMeminfo(
      "MemTotal: 34359738364287124 kB\nMemFree: -9223372036854775808 kB\nCached: 99 kB\n");
  EXPECT_EQ(huge.total, (std::numeric_limits<std::int64_t>::max() / 1024 * 1024) >> 20);
  EXPECT_EQ(huge.percent, 99);
  // Parts that sum past 64 bits are taken off one at a time: used stays 0.
  Usage parts = memoryFromMeminfo(
      "MemTotal: 4678060 kB\nMemFree: 9007199254740991 kB\nCached: 9007199254740991 kB\n");
  EXPECT_EQ(parts.used, 0);
  EXPECT_EQ(parts.percent, 0);

  struct statvfs st {};
  st.f_frsize = 1 << 20;
  st.f_blocks = 1000;
  st.f_bfree = 400;
  st.f_bavail = 300;  // root's reserve is neither used nor available
  Usage d = diskFromStatvfs(st);
  EXPECT_EQ(d.total, 1000);
  EXPECT_EQ(d.used, 600);
  EXPECT_EQ(d.percent, 66);
  st.f_bfree = st.f_blocks;
  st.f_bavail = 0;
  EXPECT_EQ(diskFromStatvfs(st).percent, 0);

  // This machine's own figures are plausible.
  Usage mem = Memory();
  EXPECT_GT(mem.total, 0);
  EXPECT_LE(mem.used, mem.total);
  Usage disk = Disk();
  EXPECT_GT(disk.total, 0);
  EXPECT_LE(disk.percent, 100);
  std::int64_t cpu = Cpu();
  EXPECT_GE(cpu, 0);
  EXPECT_LE(cpu, 100);
}

}  // namespace
