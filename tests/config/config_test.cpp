/*
 * Checks config::Load and config::Reload against config.json files written to a temporary
 * directory, looking at both the settings left in force and the log lines. The fixture makes that
 * directory the program's own, which is where Load looks for the file, and routes log output into
 * Captured. Each test writes a file, loads it, then compares the captured text with GConfig or
 * ApiToken. The reload tests need a successful Load first, because a reload is judged against the
 * settings already in force.
 */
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

// The program path, the log set-up and GConfig are process-wide, so SetUp puts them in a known
// state before each test.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty file is enough, but it must exist and be executable: the program's directory is
    // only found when the path names a regular file with execute permission.
    testutil::writeFile(dir / "tavro", "");
    fs::permissions(dir / "tavro", fs::perms::owner_all);
    tool::SetProgramPath(dir / "tavro");
    tool::resetLogForTest();
    tool::ConfigLog("", 3);
    tool::setStdoutSinkForTest(&Captured::sink);
    Captured::take();
    // Back to defaults, so that settings loaded by an earlier test cannot satisfy this one.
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
    // Without a newline find gives npos, and npos + 1 wraps to 0, so the result is an empty line
    // and not the whole text.
    return out.substr(0, out.find('\n') + 1);
  }
  testutil::TempDir dir;
};

TEST_F(LoadTest, LoadsEveryKeyAndHidesTheSecrets) {
  // One file covers several rules at once: PORTALAPI shows that keys match whatever their case,
  // "unknown" that a strange key does not fail the load, and the words after the closing brace
  // that text behind the object is ignored.
  testutil::writeFile(dir / "config.json",
                      R"({"host":"n1","PORTALAPI":"http://p","audioTranscode":1,
    "segmentPath":"/seg","tgToken":"123:SECRET","tgChatID":"-100","tgFreq":300,
    "tgWhitelist":"a,b","tgEnable":1,"logLevel":2,"signSecret":"s3cr3t-13char","unknown":[1]}
    and whatever follows)");
  bool ok = false;
  std::string line = load(ok);
  ASSERT_TRUE(ok) << line;
  // The values stand in a fixed order without names: host, portal address, audioTranscode,
  // segmentPath, tgChatID, tgFreq, tgWhitelist, tgEnable, logLevel, tgApi. Neither the bot token
  // nor the signing secret has a place in it, so a field added to this line must not be a secret.
  EXPECT_THAT(line, HasSubstr(" INFO : Load config.json success : "
                              "{n1 http://p 1 /seg -100 300 a,b 1 2 https://api.telegram.org}\n"));
  // Hidden from the log line, yet loaded in full.
  EXPECT_EQ(config::GConfig.TgToken, "123:SECRET");
  EXPECT_EQ(config::GConfig.SignSecret, "s3cr3t-13char");
  EXPECT_EQ(config::GConfig.PortalApi, "http://p");
  // The file has no tgApi, so this is the default.
  EXPECT_EQ(config::GConfig.TgApi, "https://api.telegram.org");
}

// Every case must fail with its own message and leave GConfig untouched. The cases run from a
// missing file, through JSON that cannot be decoded, to well-formed JSON whose values are refused.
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
    // Takes away the previous case's file, so a null content really means no file; removing a file
    // that is not there is no error.
    fs::remove(dir / "config.json");
    if (c.content) testutil::writeFile(dir / "config.json", c.content);
    // Starts as true, so the check below proves that Load returned false.
    bool ok = true;
    std::string line = load(ok);
    EXPECT_FALSE(ok);
    EXPECT_THAT(line, HasSubstr(c.line)) << (c.content ? c.content : "(none)");
    // Most of these files carry a signSecret of "x", so an empty value here shows that a refused
    // file is not applied in part.
    EXPECT_EQ(config::GConfig.SignSecret, "");
  }
}

// A key the agent does not know is ignored, and named in one warning line
// at start and at reload.
TEST_F(LoadTest, UnknownKeysAreNamedAtStartAndReload) {
  // tgFrq is a misspelt key and must be reported; LOGLEVEL is a known key in other letters and
  // must not be.
  testutil::writeFile(dir / "config.json", R"({"signSecret":"x","tgFrq":300,"LOGLEVEL":2})");
  ASSERT_TRUE(config::Load());
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr(" WARN : config.json: unknown key \"tgFrq\" ignored\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("LOGLEVEL")));  // matched without regard to case
  // The file is the same, so the list of changes is empty, but the warning must appear again.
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

// The interface's address: a default, a check at start, and fixed while the
// agent runs (a reload that moves it is refused whole); the server's own
// step can refuse a reload too.
TEST_F(LoadTest, HttpListenIsCheckedAtStartAndFixedAtReload) {
  // One field serves both outcomes: a result that begins with "httpListen" is the expected error,
  // anything else the address expected in force.
  struct Case {
    const char* listen;  // nullptr: key absent
    std::string result;  // the address in force, or the error line's end
  };
  for (const Case& c : {
           Case{nullptr, ":9091"},
           Case{"", ":9091"},
           Case{"127.0.0.1:9091", "127.0.0.1:9091"},
           Case{"[::1]:19091", "[::1]:19091"},
           Case{"9091", "httpListen: listen tcp 9091: missing port in address\n"},
           Case{":99999", "httpListen: listen tcp :99999: invalid port\n"},
           Case{":+80", "httpListen: listen tcp :+80: invalid port\n"},
           Case{"relay-01:9091", "httpListen: listen tcp relay-01:9091: lookup: "},
       }) {
    SCOPED_TRACE(c.listen ? c.listen : "(absent)");
    // Each case starts from defaults; otherwise an address accepted in one case could hide a
    // failure in the next.
    config::GConfig = config::configure{};
    std::string key = c.listen ? std::string(R"(,"httpListen":")") + c.listen + "\"" : "";
    testutil::writeFile(dir / "config.json", R"({"signSecret":"x")" + key + "}");
    bool ok = false;
    std::string line = load(ok);
    if (c.result.starts_with("httpListen")) {
      EXPECT_FALSE(ok);
      // A substring match lets the relay-01 case stop at "lookup: ", leaving the resolver's own
      // words unchecked.
      EXPECT_THAT(line, HasSubstr(" ERROR : Load config.json failed: " + c.result));
    } else {
      EXPECT_TRUE(ok) << line;
      EXPECT_EQ(config::GConfig.HttpListen, c.result);
      // No case sets this key, so each accepted file must yield the default.
      EXPECT_EQ(config::GConfig.HttpMaxConnections, 4096);
    }
  }

  // The starting point for the reloads below: token t1 and, with no httpListen key, the default
  // :9091. logLevel stays 2 in every later file so that it never counts as a change.
  testutil::writeFile(dir / "config.json", R"({"signSecret":"x","logLevel":2,"apiToken":"t1"})");
  bool ok = false;
  load(ok);
  ASSERT_TRUE(ok);
  // Moved: refused whole, the new token too.
  testutil::writeFile(
      dir / "config.json",
      R"({"signSecret":"x","logLevel":2,"apiToken":"t2","httpListen":"127.0.0.1:9091"})");
  EXPECT_FALSE(config::Reload());
  EXPECT_THAT(Captured::take(), HasSubstr(" ERROR : Reload config.json refused, old settings "
                                          "kept: httpListen 127.0.0.1:9091 differs from :9091, "
                                          "which stays until a restart\n"));
  // The refused file also held t2; the old token shows that nothing from it was taken.
  EXPECT_EQ(config::ApiToken(), "t1");
  // The server's step refuses it: nothing changes.
  testutil::writeFile(dir / "config.json", R"({"signSecret":"x","logLevel":2,"apiToken":"t2"})");
  // This file leaves the address alone, so the callback is the only reason to refuse. Its
  // non-empty text becomes the reason in the log line, and an empty one, as in the next call, lets
  // the reload through.
  EXPECT_FALSE(config::Reload([](const config::configure&) { return "httpTlsCert: no"; }));
  EXPECT_THAT(Captured::take(), HasSubstr("refused, old settings kept: httpTlsCert: no\n"));
  EXPECT_EQ(config::ApiToken(), "t1");
  auto changed = config::Reload([](const config::configure&) { return ""; });
  ASSERT_TRUE(changed);
  // The result names the keys that changed, not their values.
  EXPECT_EQ(*changed, std::vector<std::string>{"apiToken"});
  EXPECT_EQ(config::ApiToken(), "t2");
  // Both files load as JSON but break a rule on values: a certificate without its key, and a
  // negative connection limit.
  for (const char* bad : {R"({"signSecret":"x","logLevel":2,"httpTlsCert":"/c.pem"})",
                          R"({"signSecret":"x","logLevel":2,"httpMaxConnections":-1})"}) {
    testutil::writeFile(dir / "config.json", bad);
    EXPECT_FALSE(config::Reload()) << bad;
  }
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr("httpTlsCert and httpTlsKey go together: both or neither\n"));
  EXPECT_THAT(out, HasSubstr("httpMaxConnections -1 is negative\n"));
  // t2 is the token in force by now, and it must not show up in the log.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("t2")));
}
