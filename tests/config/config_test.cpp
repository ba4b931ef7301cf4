#include "config/config.hpp"

#include "test_util.hpp"
#include "tool/logger.hpp"
#include "tool/tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

using namespace tavro;
using ::testing::HasSubstr;
using testutil::Captured;
namespace fs = std::filesystem;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::writeFile(dir / "tavro", "");
    fs::permissions(dir / "tavro", fs::perms::owner_all);
    tool::SetProgramPath(dir / "tavro");
    tool::resetLogForTest();
    tool::ConfigLog("", 3);
    tool::setStdoutSinkForTest(&Captured::sink);
    Captured::take();
    config::GConfig = config::configure{};
  }
  void TearDown() override {
    tool::setStdoutSinkForTest(nullptr);
    tool::resetLogForTest();
  }
  // First line of what Load wrote to standard output (records follow it).
  std::string load(bool& ok) {
    ok = config::Load();
    std::string out = Captured::take();
    return out.substr(0, out.find('\n') + 1);
  }
  testutil::TempDir dir;
};

TEST_F(LoadTest, LoadsEveryKeyAndHidesTheSecrets) {
  testutil::writeFile(dir / "config.json",
                      R"({"host":"n1","PORTALAPI":"http://p","audioTranscode":1,
    "segmentPath":"/seg","tgToken":"123:SECRET","tgChatID":"-100","tgFreq":300,
    "tgWhitelist":"a,b","tgEnable":1,"logLevel":2,"signSecret":"s3cr3t-13char","unknown":[1]}
    and whatever follows)");
  bool ok = false;
  std::string line = load(ok);
  ASSERT_TRUE(ok) << line;
  EXPECT_THAT(line, HasSubstr(" INFO : Load config.json success : "
                              "{n1 http://p 1 /seg -100 300 a,b 1 2 https://api.telegram.org}\n"));
  EXPECT_EQ(config::GConfig.TgToken, "123:SECRET");
  EXPECT_EQ(config::GConfig.SignSecret, "s3cr3t-13char");
  EXPECT_EQ(config::GConfig.PortalApi, "http://p");
  EXPECT_EQ(config::GConfig.TgApi, "https://api.telegram.org");
}

TEST_F(LoadTest, RefusesBadFiles) {
  struct Case {
    const char* content;  // nullptr: no file
    std::string line;
  };
  for (const Case& c : {
           Case{nullptr, " ERROR : Open config.json failed [Err:open " + (dir / "config.json") +
                             ": no such file or directory]\n"},
           Case{"{\"signSecret\":\"x\",\"audioTranscode\":\"1\"}",
                " ERROR : json Decoder config.json failed: json: cannot unmarshal string into "
                "struct field configure.audioTranscode of type int64\n"},
           Case{"{\"signSecret\":\"x\"",
                " ERROR : json Decoder config.json failed: unexpected EOF\n"},
           Case{"[]",
                " ERROR : json Decoder config.json failed: json: cannot unmarshal array into "
                "value of type config.configure\n"},
           Case{"", " ERROR : json Decoder config.json failed: EOF\n"},
           Case{"{\"host\":\"n\"}", " ERROR : Load config.json failed: signSecret is empty\n"},
           Case{"{\"signSecret\":\"\"}", " ERROR : Load config.json failed: signSecret is empty\n"},
           // A webhook is named by its place, never by its address or secret.
           Case{R"({"signSecret":"x","alertWebhooks":[{"url":"https://h/?key=k1","kind":"slack"},)"
                R"({"url":"https://h/?key=k2","kind":"teams","secret":"s2"}]})",
                " ERROR : Load config.json failed: alertWebhooks[1]: kind is not one of "
                "feishu, dingtalk, wecom, slack, json\n"},
           // Kind and address swapped: the address stays out of the line.
           Case{R"({"signSecret":"x","alertWebhooks":[{"kind":"https://hooks.slack.com/services/)"
                R"(T0/B0/SECRETPATH","url":"slack"}]})",
                " ERROR : Load config.json failed: alertWebhooks[0]: kind is not one of "
                "feishu, dingtalk, wecom, slack, json\n"},
           Case{R"({"signSecret":"x","alertWebhooks":[{"url":"ftp://h/k1","kind":"json"}]})",
                " ERROR : Load config.json failed: alertWebhooks[0]: url is not an http or https "
                "address\n"},
           Case{R"({"signSecret":"x","alertWebhooks":{"url":"https://h"}})",
                " ERROR : json Decoder config.json failed: json: cannot unmarshal object into "
                "struct field configure.alertWebhooks of type slice\n"},
       }) {
    fs::remove(dir / "config.json");
    if (c.content) testutil::writeFile(dir / "config.json", c.content);
    bool ok = true;
    std::string line = load(ok);
    EXPECT_FALSE(ok);
    EXPECT_THAT(line, HasSubstr(c.line)) << (c.content ? c.content : "(none)");
    EXPECT_EQ(config::GConfig.SignSecret, "");
  }
}

// A key the agent does not know is ignored, and named in one warning line
// at start and at reload.
TEST_F(LoadTest, UnknownKeysAreNamedAtStartAndReload) {
  testutil::writeFile(dir / "config.json", R"({"signSecret":"x","tgFrq":300,"LOGLEVEL":2})");
  ASSERT_TRUE(config::Load());
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr(" WARN : config.json: unknown key \"tgFrq\" ignored\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("LOGLEVEL")));  // matched without regard to case
  ASSERT_TRUE(config::Reload());
  out = Captured::take();
  EXPECT_THAT(out, HasSubstr(" INFO : Reload config.json success, changed: []\n"));
  EXPECT_THAT(out, HasSubstr(" WARN : config.json: unknown key \"tgFrq\" ignored\n"));
}

TEST_F(LoadTest, TgApiSettingIsKept) {
  testutil::writeFile(dir / "config.json", R"({"signSecret":"x","tgApi":"http://127.0.0.1:9"})");
  bool ok = false;
  load(ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(config::GConfig.TgApi, "http://127.0.0.1:9");
}
