// A reload reaches the alert gate through the whitelist's apply step: the
// entry point calls config::Reload() and nothing else.

#include "config/config.hpp"
#include "sync/alert/deliver.hpp"
#include "sync/alert/publish.hpp"
#include "test_util.hpp"
#include "tool/logger.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tavro;

namespace {

TEST(AlertReload, ANewWhitelistHoldsAfterAReload) {
  testutil::TempDir dir;
  std::string program = dir / "tavro";
  testutil::writeFile(program, "");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  tool::SetProgramPath(program);
  tool::resetLogForTest();
  tool::ConfigLog("", 2);
  tool::setStdoutSinkForTest(&testutil::Captured::sink);
  // Telegram is a closed port: the gate's answer is all this test reads.
  auto file = [&](const std::string& whitelist) {
    testutil::writeFile(dir / "config.json",
                        R"({"host":"n1","tgEnable":1,"tgToken":"t","tgChatID":"-1",)"
                        R"("tgApi":"http://127.0.0.1:9","signSecret":"s3cr3t-13char",)"
                        R"("tgWhitelist":")" +
                            whitelist + R"("})");
  };
  file("room-a");
  ASSERT_TRUE(config::Load());
  sync::alertSenders senders;
  sync::initPublish();
  EXPECT_FALSE(sync::TgMessage("room-a cam 1", "n1", "x"));
  EXPECT_TRUE(sync::TgMessage("room-b cam 1", "n1", "x"));

  file("room-b");
  auto changed = config::Reload();
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, std::vector<std::string>{"tgWhitelist"});
  EXPECT_TRUE(sync::TgMessage("room-a cam 2", "n1", "x"));
  EXPECT_FALSE(sync::TgMessage("room-b cam 2", "n1", "x"));

  // A step for a key the file does not have is a mistake caught at once. The
  // child is a fresh run of this test, not a fork beside the sender thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(config::onApply("tgWhitelists", [](const config::configure&) {}), "");
  tool::setStdoutSinkForTest(nullptr);
}

}  // namespace
