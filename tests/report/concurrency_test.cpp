#include "report/report.hpp"

#include "test_util.hpp"
#include "tool/device.hpp"
#include "tool/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tavro;

namespace {

// The bandwidth sampler publishes while the status sampler writes the figures
// and readers take the samples and serialise the report.
TEST(ReportConcurrency, SamplersAndReadersShareTheFiguresAndSamples) {
  testutil::TempDir dir;
  std::string dev = dir / "dev";
  testutil::writeFile(dev,
                      " face |bytes packets|bytes packets\n  lo: 1 1 1 1\n  eth0: 100 1 200 1\n");
  tool::setNetDevPathForTest(dev);
  tool::setPauseForTest([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  tool::GoNet();

  report::statusReporter reporter;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) reporter.sample();
  });
  std::size_t seen = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < until) {
    seen = std::max(seen, tool::CurNets()->size());
    // The counters never move, so every published sample is 0 and the
    // report, read whole at any moment, says so.
    auto [in, out] = report::netBand();
    EXPECT_EQ(in + out, 0);
    std::string text = report::serializeDeviceStatus(reporter.status());
    EXPECT_THAT(text, ::testing::StartsWith("{\n  \"host\": "));
    EXPECT_THAT(text,
                ::testing::HasSubstr(",\n  \"netIn\": 0,\n  \"netOut\": 0,\n  \"streams\": "));
    EXPECT_EQ(text.back(), '}');
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  sampler.join();
  // The sampler outlives the test: back to the real counters and pause.
  tool::setNetDevPathForTest("");
  tool::setPauseForTest(nullptr);
  EXPECT_GT(seen, 0u);  // at least one pass was published meanwhile
}

}  // namespace
