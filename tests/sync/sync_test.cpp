#include "sync/sync.hpp"
#include "tool/task.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "test_util.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"
#include "tool/tool.hpp"

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>

using namespace tavro;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Captured;
namespace fs = std::filesystem;
namespace bhttp = platform::http::bhttp;

namespace {

// The good reply that many tests start from. Its length also serves as the expected error offset
// when text is appended to it.
const char* kOneStream =
    R"({"errorCode":0,"desc":"","data":[{"updateTime":100,"id":1,"status":1,"name":"a",)"
    R"("source":"rtmp://src/live/a","stationUrl":"rtmp://st/live/a"}]})";

// A portal on 127.0.0.1 whose next reply the test sets.
struct FakePortal {
  // Guards the reply settings, which the test thread changes while the server's threads read them.
  std::mutex mu;
  int status = 200;
  std::string body;
  std::string lastTarget;
  // Slept in the handler before the reply goes out, to play a slow portal.
  std::chrono::milliseconds delay{0};
  // Declared last, so it is destroyed first: its destructor stops the server and joins the thread
  // while the mutex and the strings used by the handler still exist.
  testutil::LocalServer local;

  FakePortal() {
    // The handler keeps a pointer to this object, so it must stay at one address; the mutex member
    // already rules out copying and moving.
    auto reply = [this](const platform::http::Request& req, platform::http::Response& res) {
      // Copied out under the lock so that the sleep happens after its release; otherwise set()
      // would block for the whole delay.
      std::chrono::milliseconds d;
      {
        std::lock_guard lock(mu);
        lastTarget = std::string(req.target());
        res.result(static_cast<unsigned>(status));
        res.body() = body;
        d = delay;
      }
      std::this_thread::sleep_for(d);
    };
    local.server().handle("/api/node-streams", reply);
    // Redirects to the same target without its first six characters:
    // "/moved/api/node-streams?host=node-1" becomes "/api/node-streams?host=node-1", so the query
    // survives.
    local.server().handle("/moved/api/node-streams", [](const auto& req, auto& res) {
      res.result(bhttp::status::moved_permanently);
      std::string target(req.target());
      res.set(bhttp::field::location, target.substr(std::string("/moved").size()));
    });
    // Both routes are registered before the server thread begins to serve.
    local.start();
  }
  // Changes status and body under one lock, so that no reply mixes an old status with a new body.
  // The delay stays as it was.
  void set(int s, std::string b) {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
  }
};

class PortalSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "logs");
    // An empty executable stands in for the program; its folder is where the tests expect
    // streams.json.
    testutil::writeFile(dir / "tavro", "");
    fs::permissions(dir / "tavro", fs::perms::owner_all);
    tool::SetProgramPath(dir / "tavro");
    tool::resetLogForTest();
    tool::ConfigLog(dir / "logs/tavro.log", 2);
    tool::setStdoutSinkForTest(&Captured::sink);
    // Drops whatever was captured before this point, so the first take in a test holds that test's
    // own lines.
    Captured::take();
    config::GConfig.PortalApi = portal.local.base();
    config::GConfig.Host = "node-1";
    // The timeout outlives a test, so the 300 ms chosen by one of them must be undone here.
    sync::setPortalTimeoutForTest(std::chrono::milliseconds(30000));
    // An empty list, which is not the same state as std::nullopt, the one for no list at all.
    sync::setStreamsForTest(std::vector<sync::StreamInfo>{});
  }
  void TearDown() override {
    // Runs before the members are destroyed, so the log is reset while its folder still exists.
    tool::setStdoutSinkForTest(nullptr);
    tool::resetLogForTest();
  }
  std::string streamsFile() { return dir / "streams.json"; }
  // One * on the result gives the optional and ** the vector. Tests call this again after each
  // pass to see the list as it is then.
  sync::StreamListPtr list() { return sync::currentStreams(); }

  // Declared before the portal, so the folder is removed after the server thread has ended.
  testutil::TempDir dir;
  FakePortal portal;
};

TEST_F(PortalSyncTest, AppliesTheListAndWritesTheFileOnlyWhenItChanges) {
  portal.set(200, kOneStream);
  tool::tally::resetForTest();
  // A fixed time makes the recorded poll time exact. The override is lifted before the first
  // assertion, so an ASSERT that ends the test early cannot leave it in place.
  platform::clock::setUnixNowForTest([] { return 1700000123; });
  sync::syncFromPortal();
  platform::clock::setUnixNowForTest({});
  EXPECT_EQ(tool::tally::total(tool::tally::Event::portalPollOk), 1u);
  EXPECT_EQ(tool::tally::lastGoodPoll(), 1700000123);
  EXPECT_EQ(portal.lastTarget, "/api/node-streams?host=node-1");
  ASSERT_TRUE(list()->has_value());
  ASSERT_EQ((*list())->size(), 1u);
  EXPECT_EQ((**list())[0].StationURL, "rtmp://st/live/a");
  std::string file = testutil::readFile(streamsFile());
  // Ties the file byte for byte to the list in memory.
  EXPECT_EQ(file, sync::serializeStreams(**list()));
}

TEST_F(PortalSyncTest, UpdateLineCarriesTheWholeList) {
  portal.set(200, kOneStream);
  sync::syncFromPortal();
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr(" INFO : syncFromPortal() 推流信息有更新 : \n[\n  {\n"));
  struct stat before {};
  ::stat(streamsFile().c_str(), &before);

  // The same list again: replaced, but neither written nor logged.
  sync::setStreamsForTest(std::nullopt);
  // With the list in memory gone, the unchanged file alone must tell the pass that there is
  // nothing to write, and the one stream found below must come from the reply.
  sync::syncFromPortal();
  EXPECT_EQ(Captured::take(), "");
  EXPECT_EQ((*list())->size(), 1u);
  struct stat after {};
  ::stat(streamsFile().c_str(), &after);
  // A file written under another name and renamed over this one would have a different inode
  // number.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Deleted behind our back: written again with the same list.
  fs::remove(streamsFile());
  // The list in memory already equals the reply here, so that equality alone must not suppress the
  // write.
  sync::syncFromPortal();
  EXPECT_THAT(Captured::take(), HasSubstr("推流信息有更新"));
  EXPECT_TRUE(fs::exists(streamsFile()));
  // Mode 0644; the mask leaves the nine permission bits and drops set-id and sticky bits.
  EXPECT_EQ(fs::status(streamsFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(PortalSyncTest, EmptyAndMissingDataEmptyTheList) {
  // An empty array gives an empty list and "[]", while a missing data key gives no list and
  // "null". Both count as good replies, and the file keeps the difference.
  portal.set(200, R"({"errorCode":0,"data":[]})");
  sync::syncFromPortal();
  EXPECT_EQ(testutil::readFile(streamsFile()), "[]");
  EXPECT_TRUE(list()->has_value() && (*list())->empty());
  portal.set(200, R"({"errorCode":0})");
  sync::syncFromPortal();
  EXPECT_EQ(testutil::readFile(streamsFile()), "null");
  EXPECT_FALSE(list()->has_value());
}

TEST_F(PortalSyncTest, KeysInOtherLetterCaseAndRedirectsAreAccepted) {
  portal.set(200, R"({"ErrorCode":0,"DATA":[{"UpdateTime":7,"Id":3,"STATUS":1}]})");
  // The poll appends its path to this base, so the request first meets the redirecting route.
  config::GConfig.PortalApi = portal.local.base() + "/moved";
  sync::syncFromPortal();
  ASSERT_TRUE(list()->has_value());
  ASSERT_EQ((*list())->size(), 1u);
  EXPECT_EQ((**list())[0].ID, 3);
  EXPECT_EQ((**list())[0].UpdateTime, 7);
}

TEST_F(PortalSyncTest, FailuresLeaveListAndFileAlone) {
  portal.set(200, kOneStream);
  sync::syncFromPortal();
  std::string file = testutil::readFile(streamsFile());
  // Discards the update line of the good poll, since each case below counts its lines exactly.
  Captured::take();

  using tool::tally::Event;
  // One bad reply, a piece of the log line it must cause, and the counter it must raise. The 302
  // case sends no Location, so it is reported as a plain non-200 status, unlike the redirect
  // followed in the test above.
  struct Case {
    int status;
    std::string body;
    std::string line;
    Event counted;
  };
  for (const Case& c : {
           Case{500, kOneStream, " ERROR : syncFromPortal() received non-200 response: 500\n",
                Event::portalPollNoReply},
           Case{302, "", " ERROR : syncFromPortal() received non-200 response: 302\n",
                Event::portalPollNoReply},
           Case{200, R"({"errorCode":4,"desc":"node unknown"})",
                " ERROR : syncFromPortal() api returned error: 4 - node unknown\n",
                Event::portalPollBadReply},
           // A reason cannot add a line that looks like one of ours.
           Case{200,
                R"({"errorCode":4,"desc":"no\n2024-01-01 00:00:00 INFO : loadStreams() success"})",
                " ERROR : syncFromPortal() api returned error: 4 - no\\n2024-01-01 00:00:00 INFO : "
                "loadStreams() success\n",
                Event::portalPollBadReply},
           // The reply is taken whole: nothing but blanks may follow the value.
           Case{200, std::string(kOneStream) + "<html>error</html>",
                " ERROR : syncFromPortal() failed to unmarshal JSON response: invalid character "
                "'<' after top-level value at offset " +
                    std::to_string(std::string(kOneStream).size()) + "\n",
                Event::portalPollBadReply},
           Case{200, std::string(kOneStream) + " \n" + R"({"errorCode":0,"data":[]})",
                " ERROR : syncFromPortal() failed to unmarshal JSON response: invalid character "
                "'{' after top-level value at offset ",
                Event::portalPollBadReply},
           Case{200, "<html>", " ERROR : syncFromPortal() failed to unmarshal JSON response: ",
                Event::portalPollBadReply},
           Case{200, "null", " ERROR : syncFromPortal() failed to unmarshal JSON response: ",
                Event::portalPollBadReply},
           Case{200, "", " ERROR : syncFromPortal() failed to unmarshal JSON response: EOF\n",
                Event::portalPollBadReply},
           Case{200, R"({"errorCode":0,"data":[{"id":"1"}]})",
                " ERROR : syncFromPortal() failed to unmarshal JSON response: json: cannot "
                "unmarshal string into struct field StreamInfo.id of type int64\n",
                Event::portalPollBadReply},
       }) {
    portal.set(c.status, c.body);
    // Without a reset in each round, the totals of earlier cases would add up and the expected 1
    // would fail from the second case on.
    tool::tally::resetForTest();
    sync::syncFromPortal();
    EXPECT_EQ(tool::tally::total(c.counted), 1u) << c.body;
    EXPECT_EQ(tool::tally::total(Event::portalPollOk), 0u) << c.body;
    EXPECT_EQ(tool::tally::lastGoodPoll(), 0) << c.body;
    std::string out = Captured::take();
    EXPECT_THAT(out, HasSubstr(c.line)) << c.body;
    // One newline means one log line. The case whose desc holds a line break would give two if the
    // break were not escaped.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // The file and the list must still be those of the good poll made before the loop.
    EXPECT_EQ(testutil::readFile(streamsFile()), file);
    ASSERT_TRUE(list()->has_value());
    EXPECT_EQ((*list())->size(), 1u);
  }
}

TEST_F(PortalSyncTest, BlanksAfterTheReplyAreFine) {
  // Counterpart to the refused trailing text: space, carriage return, newline and tab may follow
  // the value.
  portal.set(200, std::string(R"({"errorCode":0,"data":[]})") + " \r\n\t\n");
  sync::syncFromPortal();
  EXPECT_TRUE(list()->has_value() && (*list())->empty());
  EXPECT_EQ(testutil::readFile(streamsFile()), "[]");
}

// Descriptors of this process open on `target`.
std::size_t openOn(const std::string& target) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between listing and reading, as the iterator's own may be. With
    // an error code the call then returns an empty path, which does not match, instead of
    // throwing.
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == target) ++n;
  }
  return n;
}

TEST_F(PortalSyncTest, AFailedSyncOfTheListFileCostsNoDescriptor) {
  // Writes to the random device succeed; syncing it fails (EINVAL).
  fs::create_symlink("/dev/urandom", streamsFile() + ".tmp");
  portal.set(200, kOneStream);
  // Something else in the process may hold the device open, so the test compares counts before and
  // after instead of expecting zero.
  std::size_t before = openOn("/dev/urandom");
  sync::syncFromPortal();
  EXPECT_EQ(openOn("/dev/urandom"), before);
  EXPECT_THAT(Captured::take(),
              HasSubstr(" ERROR : syncFromPortal() write streams.json error : sync " +
                        streamsFile() + ".tmp: invalid argument\n"));
  // symlink_status looks at the link itself, not at the device behind it, so this shows that the
  // temporary name was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(streamsFile() + ".tmp")));
}

TEST_F(PortalSyncTest, APassThatThrowsIsLoggedAndTheTaskGoesOn) {
  // The task outlives the test: it owns its counter.
  auto passes = std::make_shared<std::atomic<int>>(0);
  tool::startTask("flaky", std::chrono::milliseconds(10), [passes] {
    // The counter is raised before the throw, so the first pass alone sees 0 and fails; later
    // passes just count.
    if ((*passes)++ == 0) throw std::runtime_error("out of memory\nforged");
  });
  // Waits at most about 5 s (500 sleeps of 10 ms) and leaves early once two passes have followed
  // the failed one.
  for (int i = 0; i < 500 && *passes < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(*passes, 3);
  EXPECT_THAT(Captured::take(),
              HasSubstr(" ERROR : flaky() pass failed: out of memory\\nforged\n"));
}

TEST_F(PortalSyncTest, UnreachableAndSlowPortals) {
  // Well below the 1000 ms delay set next, so the poll gives up before the reply arrives.
  sync::setPortalTimeoutForTest(std::chrono::milliseconds(300));
  portal.set(200, kOneStream);
  {
    // set() does not cover the delay, so the lock is taken here.
    std::lock_guard lock(portal.mu);
    portal.delay = std::chrono::milliseconds(1000);
  }
  sync::syncFromPortal();
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr(" ERROR : syncFromPortal() failed to sync from portal: Get \"" +
                             portal.local.base() + "/api/node-streams?host=node-1\": "));
  EXPECT_FALSE(fs::exists(streamsFile()));

  // No server is expected on port 1, so this exercises a failed connection instead of a late
  // reply. The system's reason after the URL is left unchecked.
  config::GConfig.PortalApi = "http://127.0.0.1:1";
  sync::syncFromPortal();
  EXPECT_THAT(Captured::take(),
              HasSubstr("failed to sync from portal: Get \"http://127.0.0.1:1/api/"));
}

TEST_F(PortalSyncTest, LoadStreamsFromTheFile) {
  sync::loadStreams();
  EXPECT_THAT(Captured::take(), HasSubstr(" ERROR : loadStreams() failed : open " + streamsFile() +
                                          ": no such file or directory\n"));

  sync::StreamInfo s;
  s.ID = 9;
  s.Status = 1;
  // The same record twice: loading must keep both, so equal IDs are not merged.
  std::string whole = sync::serializeStreams(std::vector<sync::StreamInfo>{s, s});
  testutil::writeFile(streamsFile(), whole);
  sync::loadStreams();
  EXPECT_EQ(Captured::take().find(" INFO : loadStreams() success\n") != std::string::npos, true);
  EXPECT_EQ((*list())->size(), 2u);

  // Cut short: the error line and an empty list.
  testutil::writeFile(streamsFile(), whole.substr(0, whole.size() / 2));
  sync::loadStreams();
  EXPECT_THAT(Captured::take(), HasSubstr(" ERROR : loadStreams() decoder.Decode : "));
  EXPECT_TRUE(!list()->has_value() || (*list())->empty());

  // A wrong type: every record, the field left zero.
  testutil::writeFile(streamsFile(), R"([{"id":"x","status":1},{"id":2}])");
  // The file is treated more leniently than a reply: a wrong type is logged, yet both records are
  // kept, whereas a poll with such a field is refused whole.
  sync::loadStreams();
  EXPECT_THAT(Captured::take(), HasSubstr("loadStreams() decoder.Decode : json: cannot"));
  ASSERT_EQ((*list())->size(), 2u);
  EXPECT_EQ((**list())[0].Status, 1);

  // This is what a poll without data writes, so loading it must give back no list, not an empty
  // one.
  testutil::writeFile(streamsFile(), "null");
  sync::loadStreams();
  EXPECT_TRUE(!list()->has_value());
}

TEST_F(PortalSyncTest, ListFileThatIsNoRegularFileIsNotRead) {
  sync::StreamInfo s;
  s.ID = 9;
  s.Status = 1;
  // make() puts the odd file in place; line is the complete expected log line after its time
  // stamp.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string line;
  };
  const Case cases[] = {
      // Neither blocks the start nor fills the memory.
      {"a FIFO", [&] { ::mkfifo(streamsFile().c_str(), 0644); },
       " ERROR : loadStreams() failed : open " + streamsFile() + ": not a regular file\n"},
      {"an endless device", [&] { fs::create_symlink("/dev/zero", streamsFile()); },
       " ERROR : loadStreams() failed : open " + streamsFile() + ": not a regular file\n"},
      {"beyond what a reply can be written as",
       [&] {
         testutil::writeFile(streamsFile(), sync::serializeStreams(std::vector{s}));
         // Grows the file by setting its length to one byte over the limit, without building that
         // much data in memory.
         fs::resize_file(streamsFile(), sync::kStreamsFileLimit + 1);
       },
       " ERROR : loadStreams() decoder.Decode : read " + streamsFile() + ": file is larger than " +
           std::to_string(sync::kStreamsFileLimit) + " bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From the second case on, the poll of the previous round has left a regular file here, and
    // neither mkfifo nor create_symlink replaces an existing name.
    fs::remove(streamsFile());
    c.make();
    sync::setStreamsForTest(std::vector{s});
    sync::loadStreams();
    // A stamp such as "2024-01-01 00:00:00" takes 19 characters. Comparing all the rest also
    // proves that nothing else was logged.
    EXPECT_EQ(Captured::take().substr(19), c.line);

    // The next poll finds the file unreadable, says so and replaces it.
    portal.set(200, kOneStream);
    sync::syncFromPortal();
    EXPECT_THAT(Captured::take(),
                HasSubstr(" ERROR : syncFromPortal() read streams.json error : "));
    // Looks at the name without following links, so a link to the device that was still there
    // would fail: the poll must replace it, not write through it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(streamsFile())));
  }
}

// A list near the reply limit whose file is larger than the reply: the file
// is written and the next start, with the portal away, loads it back whole.
TEST_F(PortalSyncTest, AListNearTheReplyLimitLoadsBackFromItsFile) {
  std::string body = R"({"errorCode":0,"desc":"","data":[)";
  // Sources with query strings: every & is written as six bytes.
  const std::string query = [] {
    std::string q;
    for (int i = 0; i < 60; ++i) q += "&k" + std::to_string(i) + "=v<>";
    return q;
  }();
  std::size_t count = 0;
  // Stops within 1 MiB of the reply limit. A record is far smaller than that margin, so the last
  // one and the closing brackets still fit.
  while (body.size() < sync::kPortalReplyLimit - (1u << 20)) {
    if (count) body += ',';
    // Doubled braces come out as single ones; {1} puts the same number into the id, the names and
    // both addresses.
    body += fmt::format(
        R"({{"updateTime":{0},"id":{1},"status":1,"sid":"sid-{1}","name":"cam-{1}",)"
        R"("source":"rtmp://src.example.net/live/{1}?a=1{2}","host":"node-1",)"
        R"("stationUrl":"rtmp://st.example.net/live/{1}","recode":1,"flex":0,"volumeType":1,)"
        R"("volume":10,"fps":25,"definition":"1280x720","bitRate":2000,"maxRate":2500,)"
        R"("bufSize":4000,"deshadow":0,"avProfile":"main"}})",
        1700000000000 + count, count, query);
    ++count;
  }
  body += "]}";
  portal.set(200, body);
  sync::syncFromPortal();
  Captured::take();
  ASSERT_EQ((*list())->size(), count);
  std::string written = testutil::readFile(streamsFile());
  // Makes sure the case is really met: the file must exceed the reply by over 8 MiB and be larger
  // than 64 MiB in total.
  EXPECT_GT(written.size(), body.size() + (8u << 20));
  EXPECT_GT(written.size(), 64u << 20);

  // Empties the list, so what is compared below can only come from the file.
  sync::setStreamsForTest(std::vector<sync::StreamInfo>{});
  sync::loadStreams();
  EXPECT_THAT(Captured::take(), HasSubstr(" INFO : loadStreams() success\n"));
  ASSERT_EQ((*list())->size(), count);
  EXPECT_EQ(sync::serializeStreams(*list()), written);
}

// What the file limit rests on: a stream's frame and six bytes per byte of
// the reply, whatever the reply holds; more streams are refused whole.
TEST_F(PortalSyncTest, NoReplyTheListTakesIsWrittenLargerThanTheFileLimitAllows) {
  // Puts sep between the parts but not at the ends: "{}" three times with "," gives "{},{},{}".
  auto repeat = [](std::string_view part, std::size_t n, std::string_view sep = "") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += std::string(i ? sep : "") + std::string(part);
    return out;
  };
  const std::string bodies[] = {
      "[{}]",
      "[" + repeat("{}", 1000, ",") + "]",
      "[" + repeat(R"({"id":null,"name":null})", 100, ",") + "]",
      R"([{"name":")" + repeat("<", 5000) + R"(","source":")" + repeat("&>", 100) + R"("}])",
      R"([{"sid":")" + repeat("\u2028\u2029", 300) + repeat("\u00e9", 50) + "\"}]",
      R"([{"sid":"\/\/\/","definition":")" + repeat("\\u0001", 40) + R"(","id":-0}])",
  };
  for (const auto& body : bodies) {
    // A fresh list for each body; decodeStreamsText returns an empty string on success.
    sync::StreamList list;
    ASSERT_EQ(sync::decodeStreamsText(body, list), "") << body;
    // For "[{}]", one record and 4 bytes, this allows one kIndentedRecordMax plus 24 plus 16. A
    // long run of characters that are escaped on writing is covered by the factor of six.
    std::size_t bound = list->size() * sync::kIndentedRecordMax + 6 * body.size() + 16;
    EXPECT_LE(sync::serializeStreams(list).size(), bound) << body;
  }

  // One stream over the limit, used first as the data of a reply and then as the file itself.
  std::string many = "[" + repeat("{}", sync::kMaxStreams + 1, ",") + "]";
  portal.set(200, kOneStream);
  sync::syncFromPortal();
  Captured::take();
  portal.set(200, R"({"errorCode":0,"data":)" + many + "}");
  sync::syncFromPortal();
  EXPECT_THAT(Captured::take(),
              HasSubstr(" ERROR : syncFromPortal() failed to unmarshal JSON response: json: a "
                        "list of 100001 streams is more than 100000\n"));
  // The refused reply leaves the single stream of the good poll in place; it is not cut down to
  // the first 100000.
  EXPECT_EQ((*list())->size(), 1u);
  testutil::writeFile(streamsFile(), many);
  sync::loadStreams();
  EXPECT_THAT(Captured::take(), HasSubstr(" ERROR : loadStreams() decoder.Decode : json: a list "
                                          "of 100001 streams is more than 100000\n"));
  // The same text in the file ends without streams, since loading, unlike a poll, does not keep
  // the earlier list.
  EXPECT_TRUE(!list()->has_value() || (*list())->empty());
}

}  // namespace
