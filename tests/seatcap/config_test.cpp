// The cap from the YAML file: the lines logged and the cap in force.

#include "log.hpp"
#include "peers.hpp"
#include "seatcap_test_util.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using seatcap_test::FakeSrsApi;
using seatcap_test::LogCapture;

// The cases append the number to this prefix, and it is the number in force rather than the one
// written: a file saying 2.5 is logged with 2.
const std::string kLoaded = "config loaded: max_clients_per_stream=";
// Tail of the parse error lines. It tells an operator that the service goes on with a cap of 1
// although the file could not be used.
const std::string kUseDefault = ", use default max_clients_per_stream=1";

// A fresh folder, removed afterwards; the test runs inside it.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a string
  // literal. The old working folder is read before the switch because the destructor has to go
  // back to it. The working folder belongs to the whole process, which is what lets tests use
  // relative names such as "config.yaml".
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "seatcap-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    old_ = fs::current_path();
    fs::current_path(path_);
  }
  // The order matters: the process leaves the folder first, so it does not stay in a working
  // folder that has been deleted.
  ~TempDir() {
    fs::current_path(old_);
    fs::remove_all(path_);
  }
  // Replaces a file of the same name, so a loop can reuse one name for all its rows. The temporary
  // stream is closed at the end of its statement, which means the text is on disk before the path
  // is handed out. Binary mode keeps line ends as given.
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return (path_ / name).string();
  }
  fs::path path() const { return path_; }

 private:
  fs::path path_, old_;
};

// `want` lines may hold one "*", standing for any text.
void expectLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // Sizes are compared first because the loop indexes `got` by the positions of `want`. A failed
  // ASSERT leaves this helper but not the test that called it, so the caller goes on to its own
  // checks.
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The first star splits the wanted line in two. For "config parse error (p): *, use default"
    // the logged line has to begin with the text before the star and end with the text after it;
    // whatever the YAML library says in between is free.
    auto star = want[i].find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(got[i], want[i]);
      continue;
    }
    EXPECT_TRUE(got[i].starts_with(want[i].substr(0, star)) &&
                got[i].ends_with(want[i].substr(star + 1)))
        << got[i] << "\n  does not match\n"
        << want[i];
  }
}

struct YamlCase {
  const char* name;
  std::string yaml;
  // What maxClients() has to return after the load.
  std::int64_t cap;
  std::vector<std::string> lines;  // "{path}" stands for the file's path
};

// Fills in the first placeholder, where 6 is the length of "{path}". Lines without one, such as
// the loaded line, come back unchanged.
std::string withPath(std::string s, const std::string& path) {
  if (auto at = s.find("{path}"); at != std::string::npos) s.replace(at, 6, path);
  return s;
}

// Builds the whole line for a cap that cannot be read. The placeholder stays in it, since the
// table is built before the file and its path exist.
std::string parseError(const std::string& detail) {
  return "config parse error ({path}): " + detail + kUseDefault;
}

// Loads `yaml` as the configuration, expects `lines` ("{path}" for the
// file's path) and returns what loadConfig returned.
bool loadLogging(const TempDir& dir, const std::string& yaml,
                 const std::vector<std::string>& lines) {
  std::string path = dir.write("seatcap.yaml", yaml);
  ::setenv("SEATCAP_CONFIG", path.c_str(), 1);
  // No row of the tables expects a cap of 99, so a load that sets nothing cannot pass for one that
  // took its value or fell back to 1.
  seatcap::resetForTest(99);
  // Created after the reset and before the load, so that the messages compared below are those of
  // loadConfig.
  LogCapture log;
  bool starts = seatcap::loadConfig();
  std::vector<std::string> want;
  for (const auto& l : lines) want.push_back(withPath(l, path));
  // Compares position by position, so the order of the lines counts as well: the loaded line comes
  // before the notes on unknown keys.
  expectLines(log.messages(), want);
  return starts;
}

TEST(LoadConfig, YamlValues) {
  // The rows have three outcomes. A readable number of at least 1 is taken. A readable number
  // below 1 gives two lines and a cap of 1: -0.5 is cut to 0, reported as 0 and replaced. Anything
  // else gives one parse error line and a cap of 1. The hexadecimal 0x8000000000000000 is 2^63,
  // one more than the largest int64, so it belongs to the last group. Missing, null and empty
  // values take the default without any complaint.
  const std::vector<YamlCase> cases = {
      {"an integer", "max_clients_per_stream: 3\n", 3, {kLoaded + "3"}},
      {"other keys are ignored",
       "port: 9\nmax_clients_per_stream: 4\nextra: [1, 2]\n",
       4,
       {kLoaded + "4", "seatcap.yaml: unknown key \"port\" ignored",
        "seatcap.yaml: unknown key \"extra\" ignored"}},
      {"zero falls back to 1",
       "max_clients_per_stream: 0",
       1,
       {"config max_clients_per_stream=0 invalid, fallback to 1", kLoaded + "1"}},
      {"negative falls back to 1",
       "max_clients_per_stream: -2",
       1,
       {"config max_clients_per_stream=-2 invalid, fallback to 1", kLoaded + "1"}},
      {"a fraction is cut toward zero", "max_clients_per_stream: 2.5", 2, {kLoaded + "2"}},
      {"a negative fraction is cut to 0, then 1",
       "max_clients_per_stream: -0.5",
       1,
       {"config max_clients_per_stream=0 invalid, fallback to 1", kLoaded + "1"}},
      {"an exponent form", "max_clients_per_stream: 1e3", 1000, {kLoaded + "1000"}},
      {"a leading dot",
       "max_clients_per_stream: .5",
       1,
       {"config max_clients_per_stream=0 invalid, fallback to 1", kLoaded + "1"}},
      {"a plus sign", "max_clients_per_stream: +7", 7, {kLoaded + "7"}},
      {"leading zeros are decimal", "max_clients_per_stream: 017", 17, {kLoaded + "17"}},
      {"hexadecimal", "max_clients_per_stream: 0x10", 16, {kLoaded + "16"}},
      {"octal", "max_clients_per_stream: 0o17", 15, {kLoaded + "15"}},
      {"explicit int tag on a quoted text",
       "max_clients_per_stream: !!int \"5\"",
       5,
       {kLoaded + "5"}},
      {"the largest int64",
       "max_clients_per_stream: 9223372036854775807",
       INT64_MAX,
       {kLoaded + "9223372036854775807"}},
      {"the smallest int64",
       "max_clients_per_stream: -9223372036854775808",
       1,
       {"config max_clients_per_stream=-9223372036854775808 invalid, fallback to 1",
        kLoaded + "1"}},
      {"an empty file", "", 1, {kLoaded + "1"}},
      {"comments only", "# nothing here\n", 1, {kLoaded + "1"}},
      {"a null top level", "~\n", 1, {kLoaded + "1"}},
      {"a null value", "max_clients_per_stream: ~", 1, {kLoaded + "1"}},
      {"an empty value", "max_clients_per_stream:\n", 1, {kLoaded + "1"}},
      {"a word",
       "max_clients_per_stream: many",
       1,
       {parseError("yaml: line 1: cannot unmarshal !!str `many` into int")}},
      {"a quoted number is a text",
       "max_clients_per_stream: \"3\"",
       1,
       {parseError("yaml: line 1: cannot unmarshal !!str `3` into int")}},
      {"a bool",
       "\nmax_clients_per_stream: true",
       1,
       {parseError("yaml: line 2: cannot unmarshal !!bool `true` into int")}},
      {"underscores are not digits",
       "max_clients_per_stream: 1_000",
       1,
       {parseError("yaml: line 1: cannot unmarshal !!str `1_000` into int")}},
      {"a list",
       "max_clients_per_stream: [1, 2]",
       1,
       {parseError("yaml: line 1: cannot unmarshal !!seq into int")}},
      {"a mapping",
       "max_clients_per_stream:\n  a: 1\n",
       1,
       {parseError("yaml: line 2: cannot unmarshal !!map into int")}},
      {"above int64",
       "max_clients_per_stream: 9223372036854775808",
       1,
       {parseError("yaml: line 1: cannot unmarshal !!int `9223372036854775808` into int")}},
      {"hexadecimal above int64",
       "max_clients_per_stream: 0x8000000000000000",
       1,
       {parseError("yaml: line 1: cannot unmarshal !!int `0x8000000000000000` into int")}},
      {"a float above int64",
       "max_clients_per_stream: 9.3e18",
       1,
       {parseError("yaml: line 1: cannot unmarshal !!float `9.3e18` into int")}},
      {"infinity",
       "max_clients_per_stream: .inf",
       1,
       {parseError("yaml: line 1: cannot unmarshal !!float `.inf` into int")}},
      {"not a number",
       "max_clients_per_stream: .nan",
       1,
       {parseError("yaml: line 1: cannot unmarshal !!float `.nan` into int")}},
      {"a top-level list",
       "- max_clients_per_stream: 3\n",
       1,
       {parseError("yaml: line 1: cannot unmarshal !!seq into Config")}},
      {"a top-level word",
       "hello\n",
       1,
       {parseError("yaml: line 1: cannot unmarshal !!str `hello` into Config")}},
      {"a duplicate key",
       "max_clients_per_stream: 2\nmax_clients_per_stream: 3\n",
       1,
       {parseError(
           "yaml: line 2: mapping key \"max_clients_per_stream\" already defined at line 1")}},
      {"malformed YAML",
       "max_clients_per_stream: [1\n",
       1,
       {"config parse error ({path}): *" + kUseDefault}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Expected for all rows, the malformed ones included: a wrong cap on its own falls back and
    // does not keep the service from starting.
    EXPECT_TRUE(loadLogging(dir, c.yaml, c.lines));
    EXPECT_EQ(seatcap::maxClients(), c.cap);
  }
  ::unsetenv("SEATCAP_CONFIG");
}

// The settings beside the cap: a wrong one stops the service with a line
// naming it, whatever the cap says; a wrong cap alone keeps the Parts' rule
// and the settings.
TEST(LoadConfig, SettingsAreTakenOrStopTheService) {
  // `starts` is the result wanted from loadConfig. `redis` is compared only for rows that start,
  // so in the others its empty text says nothing about the store.
  struct Case {
    const char* name;
    std::string yaml;
    bool starts;
    std::vector<std::string> lines;
    std::string redis;  // in force afterwards
  };
  const std::string stop = "; not starting";
  // A refused setting leaves its error as the sole line: the redis typo row also has a valid cap
  // of 2, yet no loaded line is expected. In rows that start, the cap's line comes first and the
  // settings line follows. Defaults such as redis_prefix appear there once redis is set. The
  // log-safe row has a real line feed in the value, since YAML decodes the escape, and wants it
  // logged as a backslash and an n, so that a value cannot start a log line of its own.
  const std::vector<Case> cases = {
      {"a store and a server",
       "max_clients_per_stream: 2\nredis: 10.0.0.5:6379\nsrs_api: http://127.0.0.1:1985/\n",
       true,
       {kLoaded + "2",
        "config loaded: srs_api=http://127.0.0.1:1985 redis=10.0.0.5:6379 redis_prefix=seatcap: "
        "redis_fail_open=true"},
       "10.0.0.5:6379"},
      {"a wrong cap keeps the settings",
       "max_clients_per_stream: many\nredis: 10.0.0.5:6379\n",
       true,
       {parseError("yaml: line 1: cannot unmarshal !!str `many` into int"),
        "config loaded: redis=10.0.0.5:6379 redis_prefix=seatcap: redis_fail_open=true"},
       "10.0.0.5:6379"},
      {"the settings line is log-safe",
       "redis: 10.0.0.5:6379\nredis_prefix: \"edge\\nforged: line\"\n",
       true,
       {kLoaded + "1",
        "config loaded: redis=10.0.0.5:6379 redis_prefix=edge\\nforged: line "
        "redis_fail_open=true"},
       "10.0.0.5:6379"},
      {"a hook token is never shown",
       "hook_token: 7Qe2-secret\n",
       true,
       {kLoaded + "1", "config loaded: hook_token=***"},
       ""},
      {"bounds of the kicks and the scraped streams",
       "srs_api: http://127.0.0.1:1985\nkick_limit: 0x10\nmetrics_streams: 0\n",
       true,
       {kLoaded + "1",
        "config loaded: srs_api=http://127.0.0.1:1985 metrics_streams=0 kick_limit=16"},
       ""},
      {"no kicks at all is no bound",
       "kick_limit: 0\n",
       false,
       {"config error ({path}): setting kick_limit: yaml: line 1: 0 is below 1" + stop},
       ""},
      {"a bound with a fraction",
       "metrics_streams: 2.5\n",
       false,
       {"config error ({path}): setting metrics_streams: yaml: line 1: cannot unmarshal !!float "
        "`2.5` into int" +
        stop},
       ""},
      {"a typo in redis",
       "max_clients_per_stream: 2\nredis: 10.0.0.5:6379x\n",
       false,
       {"config error ({path}): setting redis: yaml: line 2: redis address \"10.0.0.5:6379x\": "
        "bad port" +
        stop},
       ""},
      {"an SRS API that is no address",
       "srs_api: [5]\n",
       false,
       {"config error ({path}): setting srs_api: yaml: line 1: cannot unmarshal !!int `5` into "
        "string" +
        stop},
       ""},
      {"an API hold beside its server",
       "srs_api: http://127.0.0.1:1985\nsrs_api_hold: 600\n",
       true,
       {kLoaded + "1", "config loaded: srs_api=http://127.0.0.1:1985 srs_api_hold=600"},
       ""},
      {"an API hold past a day",
       "srs_api_hold: 86401\n",
       false,
       {"config error ({path}): setting srs_api_hold: yaml: line 1: 86401 is not 0 to 86400 "
        "seconds" +
        stop},
       ""},
      {"a word for a switch",
       "redis_fail_open: maybe\n",
       false,
       {"config error ({path}): setting redis_fail_open: yaml: line 1: cannot unmarshal !!str "
        "`maybe` into bool" +
        stop},
       ""},
      {"a setting given twice",
       "listen: \":1\"\nlisten: \":2\"\n",
       false,
       {"config error ({path}): setting listen: yaml: line 2: mapping key \"listen\" already "
        "defined at line 1" +
        stop},
       ""},
      {"Redis passwords are masked",
       "redis: \"redis-sentinel://capper:pw-91@h1,h2/2#main\"\nredis_sentinel_password: 12345\n",
       true,
       {kLoaded + "1",
        "config loaded: redis=redis-sentinel://capper:***@h1,h2/2#main "
        "redis_sentinel_password=*** redis_prefix=seatcap: redis_fail_open=true"},
       "redis-sentinel://capper:pw-91@h1,h2/2#main"},
      {"a wrong Redis address shows no password",
       "redis: \"redis://:pw-91@h:x\"",
       false,
       {"config error ({path}): setting redis: yaml: line 1: redis address \"redis://:***@h:x\": "
        "bad port" +
        stop},
       ""},
      {"a sentinel password that is no text is not shown",
       "redis_sentinel_password:\n  pw-91: 1\n",
       false,
       {"config error ({path}): setting redis_sentinel_password: yaml: line 2: cannot unmarshal "
        "!!map into string" +
        stop},
       ""},
      {"the server's own settings",
       "tls_cert: /etc/seatcap/c.pem\ntls_key: /etc/seatcap/k.pem\nmax_connections: 100\n",
       true,
       {kLoaded + "1",
        "config loaded: tls_cert=/etc/seatcap/c.pem tls_key=/etc/seatcap/k.pem "
        "max_connections=100"},
       ""},
      {"no connection at all",
       "max_connections: 0\n",
       false,
       {"config error ({path}): setting max_connections: yaml: line 1: max_connections 0 is not "
        "between 1 and 16777216" +
        stop},
       ""},
      {"a word for a count",
       "max_connections: lots\n",
       false,
       {"config error ({path}): setting max_connections: yaml: line 1: cannot unmarshal !!str "
        "`lots` into int" +
        stop},
       ""},
      {"a listen address without a port",
       "listen: \"8085\"\n",
       false,
       {"config error ({path}): setting listen: yaml: line 1: listen tcp 8085: missing port in "
        "address" +
        stop},
       ""},
      {"a file that is no YAML but sets a store",
       "max_clients_per_stream: 2\nredis: [10.0.0.5\n",
       false,
       {"config error ({path}): setting redis: the file is not valid YAML: *" + stop},
       ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadLogging(dir, c.yaml, c.lines), c.starts);
    if (c.starts) {
      // This is the value in use, not the logged one. The row with masked passwords expects the
      // full address here, so masking must touch the log text and leave the setting alone.
      EXPECT_EQ(seatcap::settings()->Redis, c.redis);
    }
  }
  ::unsetenv("SEATCAP_CONFIG");
  // Tests in one process share this state, so the settings of the last row are cleared before
  // another test runs.
  seatcap::resetForTest(1);
}

// SEATCAP_CONFIG is looked at first, and config.yaml in the working folder is read when the
// variable is unset or empty. The name in the "not found" line shows which of the two was tried.
TEST(LoadConfig, WhereTheFileIs) {
  TempDir dir;
  // Its cap of 3 differs from the 4 in config.yaml, so the cap alone tells which file was read.
  // The string has to outlive the loop because one row keeps a pointer into it.
  std::string other = dir.write("other.yaml", "max_clients_per_stream: 3\n");
  // A path that exists but cannot be read as a file; it has to be reported like a missing one.
  fs::create_directory(dir.path() / "folder.yaml");
  struct Case {
    const char* name;
    const char* env;   // nullptr: unset
    bool localConfig;  // a config.yaml in the working folder
    std::int64_t cap;
    std::string line;
  };
  // The missing file row also has a config.yaml with a cap of 4 beside it and still expects 1:
  // once a file is named, there is no falling back to the local one. The relative names resolve
  // inside the temporary folder.
  const std::vector<Case> cases = {
      {"unset, no config.yaml", nullptr, false, 1,
       "config not found (config.yaml), use default max_clients_per_stream=1"},
      {"empty is the same as unset", "", false, 1,
       "config not found (config.yaml), use default max_clients_per_stream=1"},
      {"unset reads config.yaml in the working folder", nullptr, true, 4, kLoaded + "4"},
      {"empty reads config.yaml in the working folder", "", true, 4, kLoaded + "4"},
      {"the named file wins over config.yaml", other.c_str(), true, 3, kLoaded + "3"},
      {"a missing file", "missing.yaml", true, 1,
       "config not found (missing.yaml), use default max_clients_per_stream=1"},
      {"a folder", "folder.yaml", false, 1,
       "config not found (folder.yaml), use default max_clients_per_stream=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away what the previous row may have left. Removing a file that does not exist is no
    // error, so the first row passes here too.
    fs::remove(dir.path() / "config.yaml");
    if (c.localConfig) dir.write("config.yaml", "max_clients_per_stream: 4\n");
    // Tests the pointer, not the text: the rows with "" do set the variable to an empty value,
    // which is a different case from leaving it unset.
    if (c.env)
      ::setenv("SEATCAP_CONFIG", c.env, 1);
    else
      ::unsetenv("SEATCAP_CONFIG");
    seatcap::resetForTest(99);
    LogCapture log;
    seatcap::loadConfig();
    // Comparing the whole list also rejects an additional line, for instance a second notice about
    // the same file.
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.line});
    EXPECT_EQ(seatcap::maxClients(), c.cap);
  }
  ::unsetenv("SEATCAP_CONFIG");
}

TEST(LogPrint, HeadIsLocalDateAndTimeAndEachLineEndsOnce) {
  LogCapture log;
  // The clock is read on both sides of the calls because a second may turn over between them; the
  // logged head may then match either reading.
  std::int64_t before = platform::clock::unixNow();
  seatcap::logPrint("plain");
  seatcap::logPrint("with feed\n");
  std::int64_t after = platform::clock::unixNow();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The head is 20 characters long: ten for the date, a space, eight for the time and another
  // space. The rest shows that a line feed is added to "plain" and not doubled after "with feed".
  EXPECT_EQ(lines[0].substr(20), "plain\n");
  EXPECT_EQ(lines[1].substr(20), "with feed\n");
  // Holds one head when both readings fall in the same second and two when they do not.
  std::set<std::string> heads;
  for (auto t : {before, after}) {
    std::tm tm = platform::clock::localTime(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    heads.insert(buf);
  }
  EXPECT_TRUE(heads.contains(lines[0].substr(0, 20))) << lines[0];
}

}  // namespace

// Standard error that takes nothing for a while: the callbacks' lines that
// find the queue full are dropped and counted, the callers never wait, and
// once the writer catches up one line tells how many; the kept lines come
// whole and in order.
TEST(LogQueue, AFullQueueDropsAndCountsAndNeverHoldsTheCaller) {
  ASSERT_EQ(seatcap::startLog(), "");  // the writer thread, as the service runs it
  // Lets lines queued earlier go out through the old sink, so that they do not turn up among those
  // counted here.
  seatcap::flushLog();
  // Two locks with separate jobs: `gate` holds the output back, while `got` guards `lines` during
  // the append.
  std::mutex gate, got;
  // Taken before the sink is installed, so the very first line to reach the sink already blocks.
  std::unique_lock stalled(gate);
  std::vector<std::string> lines;
  seatcap::setLogSinkForTest([&](std::string_view line) {
    std::lock_guard wait(gate);
    std::lock_guard lock(got);
    lines.emplace_back(line);
  });
  // 24576 lines, meant to be more than the queue can hold; the check that `dropped` is above 0
  // confirms that it did overflow.
  constexpr int kLines = 3 * 8192;
  // The counter runs on for the whole process, so the test works with the difference from this
  // value.
  std::uint64_t before = seatcap::droppedLines();
  // Runs on a thread of its own, so that a caller stuck on the output shows up as a timeout below
  // and does not hang the test.
  auto callers = std::async(std::launch::async, [] {
    for (int i = 0; i < kLines; ++i) {
      std::string line = seatcap::beginLine();
      line += "line " + std::to_string(i);
      seatcap::queueLine(line);
      seatcap::writeQueued();
    }
  });
  bool returned = callers.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Read while the sink is still blocked and, if the wait succeeded, after the last line was
  // offered, so the number no longer moves.
  std::uint64_t dropped = seatcap::droppedLines() - before;
  // Has to come before the ASSERT. A failed ASSERT returns, and the destructor of an std::async
  // future waits for its thread; with the gate still locked, a stuck caller would then keep the
  // test from ever ending.
  stalled.unlock();
  ASSERT_TRUE(returned) << "a caller waited for the output";
  // The kept lines have to be written out before they are counted. After that the sink is removed,
  // because it refers to local variables of this test.
  seatcap::flushLog();
  seatcap::setLogSinkForTest({});
  ASSERT_GT(dropped, 0u);

  int kept = 0, last = -1;
  std::uint64_t told = 0;
  for (const auto& l : lines) {
    std::string message = l.substr(20, l.size() - 21);
    if (message.starts_with("line ")) {
      int n = std::stoi(message.substr(5));
      ASSERT_EQ(message, "line " + std::to_string(n)) << "not whole";
      ASSERT_GT(n, last) << "out of order";
      last = n;
      ++kept;
      continue;
    }
    const std::string tail = " log lines dropped: standard error did not keep up";
    ASSERT_TRUE(message.ends_with(tail)) << message;
    // The number stands in front of the fixed tail. Adding up allows for more than one such line,
    // should the queue overflow again while the writer catches up.
    told += std::stoull(message.substr(0, message.size() - tail.size()));
  }
  // No line may vanish uncounted: if 20000 of the 24576 arrived, `dropped` has to be 4576. The
  // next check wants the same number from what the log itself told.
  EXPECT_EQ(static_cast<std::uint64_t>(kLines - kept), dropped);
  EXPECT_EQ(told, dropped);
}

namespace {

// Every key's change runs the steps declared beside it: a key whose step
// were lost would leave the old store, listing or cap in force.
TEST(ReloadPlan, EachKeyRunsItsSteps) {
  struct Case {
    std::string yaml;  // the key with a value other than its default
    unsigned steps;
    bool named;  // in the reloaded line's list
  };
  // A change of listen is the exception in this table: it has a step of its own, kListenKept, and
  // is left out of the list of changed keys.
  const std::map<std::string_view, Case> cases = {
      {"max_clients_per_stream", {"3", seatcap::kCap, true}},
      {"listen", {"\":9\"", seatcap::kListenKept, false}},
      {"srs_api", {"http://127.0.0.1:1985", seatcap::kPresence, true}},
      {"redis", {"127.0.0.1:6379", seatcap::kStore, true}},
      {"redis_sentinel_password", {"pw", seatcap::kStore, true}},
      {"redis_prefix", {"\"edge:\"", seatcap::kStore, true}},
      {"redis_fail_open", {"false", seatcap::kSwapOnly, true}},
      {"merge_hls_streams", {"true", seatcap::kPresence, true}},
      {"kick_over_cap", {"false", seatcap::kSwapOnly, true}},
      {"hook_token", {"t0k3n", seatcap::kSwapOnly, true}},
      {"srs_api_hold", {"60", seatcap::kPresence, true}},
      {"tls_cert", {"/c.pem", seatcap::kSwapOnly, true}},
      {"tls_key", {"/k.pem", seatcap::kSwapOnly, true}},
      {"max_connections", {"100", seatcap::kSwapOnly, true}},
      {"metrics_streams", {"10", seatcap::kSwapOnly, true}},
      {"kick_limit", {"5", seatcap::kSwapOnly, true}},
      {"token_param", {"uid", seatcap::kSwapOnly, true}},
      {"max_clients_per_token", {"2", seatcap::kSwapOnly, true}},
      {"token_policy", {"end_oldest", seatcap::kSwapOnly, true}},
      {"token_required", {"true", seatcap::kSwapOnly, true}},
      {"api_token", {"s3cret", seatcap::kSwapOnly, true}},
  };
  // Walks the program's own list of keys and not the table, so a key added there without a row
  // here fails the test.
  for (const auto& k : seatcap::settingKeys()) {
    SCOPED_TRACE(k.key);
    auto c = cases.find(k.key);
    ASSERT_NE(c, cases.end()) << "a key without its case here";
    seatcap::Settings next;
    // Decodes a file with this single key, such as "kick_limit: 5", so that `next` differs from
    // the defaults in that one setting and the plan shows the steps of that key alone.
    auto p = seatcap::decodeConfig(std::string(k.key) + ": " + c->second.yaml + "\n", next);
    // A row whose value were refused would compare the wrong settings, so both problem texts have
    // to be empty first.
    ASSERT_TRUE(p.cap.empty() && p.settings.empty()) << p.cap;
    auto plan = seatcap::planReload(seatcap::Settings{}, next);
    EXPECT_EQ(plan.steps, c->second.steps);
    EXPECT_EQ(plan.changed, c->second.named ? std::vector<std::string_view>{k.key}
                                            : std::vector<std::string_view>{});
  }
}

// A reload puts the new settings in force once; the snapshot it replaced
// lives only while a reader still holds it.
TEST(Reload, StepsRunAndReplacedSettingsAreFreed) {
  TempDir dir;
  FakeSrsApi srs;
  std::string path = dir.write("seatcap.yaml", "max_clients_per_stream: 2\n");
  ::setenv("SEATCAP_CONFIG", path.c_str(), 1);
  seatcap::resetForTest(2);
  // The weak pointer watches the first snapshot without keeping it alive; `held` plays the reader
  // who still uses it during the reload.
  std::weak_ptr<const seatcap::Settings> first = seatcap::settings();
  std::shared_ptr<const seatcap::Settings> held = seatcap::settings();
  {
    LogCapture log;
    // Changes the cap from 2 to 4, adds two settings and includes one unknown key. That key is
    // reported but must not keep the others from being applied.
    dir.write("seatcap.yaml", "max_clients_per_stream: 4\nsrs_api: " + srs.base() +
                                  "\nhook_token: t0k3n\ntgFrq: 1\n");
    seatcap::reload();
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "config reloaded: max_clients_per_stream=4, changed: [max_clients_per_stream, "
                  "srs_api, hook_token]",
                  "seatcap.yaml: unknown key \"tgFrq\" ignored"}));
  }
  EXPECT_EQ(seatcap::maxClients(), 4);
  // Shows that the presence step ran: the server named in the new file is now the one being
  // followed.
  ASSERT_EQ(seatcap::srsStates().size(), 1u);
  EXPECT_EQ(seatcap::srsStates()[0].base, srs.base());
  EXPECT_EQ(seatcap::settings()->HookToken, "t0k3n");
  EXPECT_EQ(held->HookToken, "");  // a reader's snapshot stays whole
  // With the last reader gone the old snapshot has to be freed; if anything else still held it,
  // each reload would leave one more behind.
  held.reset();
  EXPECT_TRUE(first.expired());
  ::unsetenv("SEATCAP_CONFIG");
  seatcap::resetForTest(1);
}

}  // namespace
