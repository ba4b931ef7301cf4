// The follower loop filing lines while the registry, the check pass, the
// endpoints, the metrics' copy, the status readers, the trim and reloads of
// the settings share the monitor table, the settings and the logs (run under
// ThreadSanitizer).

#include "sync/alert/publish.hpp"
#include "sync/ffmpeg.hpp"
#include "sync/logs/logs.hpp"
#include "sync/monitor/health.hpp"
#include "sync/monitor/monitor.hpp"
#include "sync/monitor/table.hpp"

#include "config/config.hpp"
#include "test_util.hpp"
#include "tool/logger.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace tavro;
using namespace tavro::sync;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace bhttp = platform::http::bhttp;

TEST(MonitorConcurrency, TableIsSharedSafely) {
  testutil::TempDir tmp;
  fs::path dir = tmp.path();
  fs::create_directories(dir / "logs");
  testutil::writeFile(dir / "tavro", "");
  fs::permissions(dir / "tavro", fs::perms::owner_all);
  tool::SetProgramPath(dir / "tavro");
  tool::ConfigLog("", 2);
  tool::setStdoutSinkForTest([](std::string_view) {});
  config::GConfig = config::configure{};
  setTailDeadlineForTest(200ms);
  // Made after the settings, as the agent makes it: the loop reads them.
  ASSERT_TRUE(startFollowing());

  std::vector<StreamInfo> list;
  for (int i = 0; i < 8; ++i) {
    StreamInfo s;
    s.ID = i;
    s.Status = 1;
    s.Name = "c" + std::to_string(i);
    s.StationURL = "rtmp://st/live/conc" + std::to_string(i) + "-" + std::to_string(::getpid());
    testutil::writeFile(pushLogPath(s), "");
    list.push_back(s);
  }
  setStreamsForTest(list);
  syncLogScanRoutine();

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      for (const auto& s : list)
        std::ofstream(pushLogPath(s), std::ios::app) << "frame=1 fps=25 speed=1x\n";
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread trimmer([&] {
    while (!stop) {
      for (const auto& s : list) trimLogFileShell(pushLogPath(s), 0, 512);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::thread scraper([&] {
    while (!stop) {
      MonitorFigures();
      GetStreamStatus();
    }
  });
  std::thread readers([&] {
    platform::http::Request get{bhttp::verb::get, "/stream?query=all", 11};
    while (!stop) {
      platform::http::Response res;
      MonitorHandler(get, res);
      StreamHandler(get, res);
      NodePushHandler(get, res);
      GetStreamStatus();
      checkStream();
      syncLogScanRoutine();
    }
  });
  // Reloads, sound and broken, while the tasks above read the settings.
  std::atomic<int> applied{0}, refused{0};
  std::thread reloader([&] {
    for (int i = 0; !stop; ++i) {
      testutil::writeFile(dir / "config.json",
                          i % 3 == 2
                              ? std::string("{\"logLevel\":")
                              : R"({"signSecret":"benchSecret01","tgWhitelist":"c1","logLevel":)" +
                                    std::to_string(1 + i % 2) + "}");
      if (config::Reload()) {
        reloadWhitelist();
        ++applied;
      } else {
        ++refused;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  // Two seconds of it, and on a busy machine until both kinds of reload came.
  std::this_thread::sleep_for(2s);
  testutil::eventually([&] { return applied > 0 && refused > 0; }, 20s, 10ms);
  stop = true;
  reloader.join();
  writer.join();
  trimmer.join();
  scraper.join();
  readers.join();
  EXPECT_GT(applied, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(GetStreamStatus().size(), list.size());
  setStreamsForTest(std::vector<StreamInfo>{});
  for (const auto& s : list) {
    EXPECT_TRUE(testutil::eventually([&] { return !monitorForTest(s.StationURL); }, 20s, 20ms));
  }
  tool::setStdoutSinkForTest(nullptr);
}
