// Push commands, safe names, signed addresses, the listing and the match rule.

#include "sync/ffmpeg.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "tool/logger.hpp"
#include "tool/tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavro::sync {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Log lines written during a test, in order.
std::vector<std::string>& capturedLines() {
  // A function-local static outlives each LogCapture, so the sink lambda reaches the list without
  // capturing anything. LogCapture empties it when it starts.
  static std::vector<std::string> lines;
  return lines;
}

// Redirects the tool's log output into capturedLines() while alive. Use one at a time: a second
// one would clear the first one's lines, and its destructor would remove the sink for both.
struct LogCapture {
  LogCapture() {
    capturedLines().clear();
    tool::SetLevel(2);
    tool::setStdoutSinkForTest([](std::string_view s) { capturedLines().emplace_back(s); });
  }
  ~LogCapture() { tool::setStdoutSinkForTest(nullptr); }
  // Joins the lines without a separator, because the texts the tests look for already contain the
  // line feed of each log line.
  std::string all() const {
    std::string out;
    for (const auto& l : capturedLines()) out += l;
    return out;
  }
};

// Pins the Unix time to one value, so expiry times become exact numbers. The empty function handed
// over in the destructor removes the override again.
struct FixedClock {
  explicit FixedClock(std::int64_t now) {
    platform::clock::setUnixNowForTest([now] { return now; });
  }
  ~FixedClock() { platform::clock::setUnixNowForTest({}); }
};

// A file that is missing or has just vanished reads as an empty string. The polling loops and
// zombieChildren() rely on that instead of handling errors.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A command as a readable line: quoted values in [brackets].
std::string render(const std::vector<CmdArg>& args) {
  // The brackets make the quoted flag visible, so one string comparison checks the text, the order
  // and the quoting: a quoted main gives [main], an unquoted one gives main.
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a.quoted ? "[" + a.text + "]" : a.text;
  }
  return out;
}

// The start and the end of the command are the same in all variants; Recode and the audio flag
// choose the middle. Recode 1 wins over the audio flag, and Recode 2 without that flag copies the
// streams just as 0 does.
TEST(PushArgs, EachVariantArgumentByArgument) {
  StreamInfo s;
  s.Source = "rtmp://src.example/live/in";
  s.AVProfile = "main";
  s.Definition = "1280x720";
  // Type 1 raises the volume, so 20 becomes 1 + 20/100, the volume=1.20 expected in the
  // transcoding cases.
  s.VolumeType = 1;
  s.Volume = 20;
  s.BitRate = 1500;
  s.BufSize = 3000;
  s.MaxRate = 1800;
  // The expected -r is this value, while -keyint_min and -g are 50, twice the frame rate.
  s.FPS = 25;
  const std::string head =
      "[/opt/tavro/ffmpeg_live] -re -rw_timeout 20000000 -fflags +discardcorrupt "
      "-analyzeduration 5000000 -probesize 5000000 -i [rtmp://src.example/live/in] ";
  const std::string tail = "-flvflags no_duration_filesize -f flv [rtmp://st/live/out?sign=x]";
  struct Case {
    const char* name;
    std::int64_t recode;
    std::int64_t audioTranscode;
    std::string middle;
  } cases[] = {
      {"transcode", 1, 0,
       "-map 0:v:0 -map 0:a:0 -max_muxing_queue_size 1024 -bsf:a aac_adtstoasc -bf 0 "
       "-profile:v [main] -af volume=1.20 -vcodec libx264 -acodec aac -b:v 1500k "
       "-bufsize 3000k -maxrate 1800k -s [1280x720] -preset veryfast -r 25 -keyint_min 50 "
       "-g 50 -sc_threshold 0 -ac 2 -ar 44100 -b:a 64k "},
      {"transcode wins over audio", 1, 1,
       "-map 0:v:0 -map 0:a:0 -max_muxing_queue_size 1024 -bsf:a aac_adtstoasc -bf 0 "
       "-profile:v [main] -af volume=1.20 -vcodec libx264 -acodec aac -b:v 1500k "
       "-bufsize 3000k -maxrate 1800k -s [1280x720] -preset veryfast -r 25 -keyint_min 50 "
       "-g 50 -sc_threshold 0 -ac 2 -ar 44100 -b:a 64k "},
      {"audio", 0, 1, "-vcodec copy -ac 2 -ar 48000 -c:a aac -b:a 64k "},
      {"copy", 0, 0, "-c copy "},
      {"copy for recode 2", 2, 0, "-c copy "},
  };
  for (const auto& c : cases) {
    s.Recode = c.recode;
    EXPECT_EQ(render(pushArgs(s, c.audioTranscode, "/opt/tavro/ffmpeg_live",
                              "rtmp://st/live/out?sign=x")),
              head + c.middle + tail)
        << c.name;
  }
}

// Type 1 adds volume/100 to 1, and the other types tried here, 0 and 7, subtract it: 33 with type
// 0 gives 0.67. The result is not clamped, so type 0 with 150 gives -0.50, and a negative volume
// turns the direction round, -30 with type 1 giving 0.70.
TEST(PushArgs, VolumeFactorHasTwoDecimals) {
  struct Case {
    std::int64_t type, volume;
    const char* want;
  } cases[] = {
      {1, 20, "volume=1.20"},  {0, 20, "volume=0.80"},  {7, 20, "volume=0.80"},
      {1, 0, "volume=1.00"},   {0, 0, "volume=1.00"},   {0, 150, "volume=-0.50"},
      {1, 150, "volume=2.50"}, {0, 100, "volume=0.00"}, {1, -30, "volume=0.70"},
      {1, 5, "volume=1.05"},   {0, 33, "volume=0.67"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(volumeFilter(c.type, c.volume), c.want) << c.type << " " << c.volume;
}

// The shell line run for real, with a stand-in program that records the
// arguments it receives and writes progress the way FFmpeg does.
TEST(PushShellLine, OutsideValuesReachTheProgramUnchangedAndRunNothing) {
  // The space and the apostrophe in the directory name put the program path and the log path
  // through the shell quoting too. The process id keeps parallel runs apart.
  fs::path dir = fs::temp_directory_path() / ("tavro push it's " + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path program = dir / "ffmpeg_live";
  fs::path argsOut = dir / "args";
  {
    // The inner block ends the stream's life, so the script is flushed and closed before it is
    // run. The script writes each argument as <value> into a file beside itself, then progress to
    // stderr and "done" to stdout, so both streams must reach the log.
    std::ofstream f(program);
    f << "#!/bin/sh\n"
      << "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
      << "printf 'frame=1 fps=25\\rframe=2 fps=25\\r' >&2\n"
      << "printf 'done\\n'\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  fs::path pwned = dir / "pwned";
  // Holds characters a shell would act on: blank, &, ;, both quotes, $(), backticks, | and >. If
  // one of the embedded touch commands ran, the file pwned would exist, which the last check rules
  // out.
  std::string evil =
      "rtmp://h/live/a b&c;d'e\"f$(touch " + pwned.string() + ")`touch " + pwned.string() + "`|g>h";
  StreamInfo s;
  s.Source = evil;
  s.Recode = 1;
  s.AVProfile = "high'; touch " + pwned.string() + "; '";
  s.Definition = "640x360 $(touch " + pwned.string() + ")";
  // The log file exists beforehand with one line in it, so the test also shows that a push appends
  // to its log and does not truncate it.
  fs::path log = dir / "logs it's" / "1_x.log";
  fs::create_directories(log.parent_path());
  { std::ofstream(log) << "earlier\n"; }
  std::string line =
      pushShellLine(pushArgs(s, 0, program.string(), "rtmp://st/live/o?sign=ab&t=1&sync_version=2"),
                    log.string());
  EXPECT_THAT(line, ::testing::StartsWith("nohup '"));
  // Progress ends in carriage returns, which tr turns into line feeds so that each update is a log
  // line of its own. Without stdbuf -oL, tr would hold its output back in a block buffer when
  // writing to a file.
  EXPECT_THAT(line, ::testing::EndsWith(" 2>&1 | stdbuf -oL tr '\\r' '\\n' >> " +
                                        tool::shellQuote(log.string()) + " 2>&1 &"));

  ASSERT_EQ(runDetachedCommandWithLog(line), "");
  // The command runs detached, so its end can be seen only in the log; the wait is at most 200
  // times 25 ms, or 5 s. The script prints "done" last, so the argument file is complete by then.
  for (int i = 0; i < 200 && readAll(log).find("done") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(readAll(log), "earlier\nframe=1 fps=25\nframe=2 fps=25\ndone\n");
  std::string args = readAll(argsOut);
  // The angle brackets show where each argument begins and ends. The whole value must stand
  // between one pair, directly after its option, which proves that it was not split at its blanks.
  EXPECT_THAT(args, HasSubstr("<-i>\n<" + evil + ">\n"));
  EXPECT_THAT(args, HasSubstr("<-profile:v>\n<" + s.AVProfile + ">\n"));
  EXPECT_THAT(args, HasSubstr("<-s>\n<" + s.Definition + ">\n"));
  EXPECT_THAT(args, HasSubstr("<rtmp://st/live/o?sign=ab&t=1&sync_version=2>\n"));
  EXPECT_FALSE(fs::exists(pwned));
  fs::remove_all(dir);
}

// Children of this process that have ended but were not reaped.
int zombieChildren() {
  // Scans /proc and counts the processes in state Z whose parent is this process. A process that
  // ends during the scan leaves an empty stat text and is skipped.
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Process directories have purely numeric names; other entries of /proc, such as meminfo, are
    // passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readAll(e.path() / "stat");
    // The command name stands in parentheses and may itself hold blanks or a closing parenthesis,
    // so the last one is searched. For "42 (a) b) Z 7" the text two characters further on starts
    // with "Z 7", the state and the parent's id.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == 'Z') ++count;
  }
  return count;
}

TEST(RunDetached, AHundredStartsLeaveNoZombie) {
  ASSERT_TRUE(platform::process::startReaper());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(runDetachedCommandWithLog("exit 0"), "");
  int zombies = -1;
  for (int i = 0; i < 200 && (zombies = zombieChildren()) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(zombies, 0);
}

TEST(SafeStreamName, CleansNamesForFiles) {
  // Longer than the limit of 100 bytes for the cleaned name. The id and its underscore are not
  // part of that limit.
  std::string letters150(150, 'x');
  // Each of these characters takes three bytes in UTF-8. After 98 letters two bytes are left, so
  // the expected name ends in the first two bytes of the first character.
  std::string chinese = "中文频道";
  // The result is the id, an underscore and the cleaned name, or the id alone when nothing of the
  // name is left. Runs of separators shrink to one underscore and those at the ends go: "  __a  ..
  // b__ " gives a_b. Trimming also follows the cut, since 99 letters plus "_bbb" are cut to 100
  // bytes and then lose the trailing underscore.
  struct Case {
    std::int64_t id;
    std::string name;
    std::string want;
  } cases[] = {
      {12, "News 1（HD）", "12_News_1HD"},
      {7, "???", "7"},
      {3, "a.b:c", "3_a_b_c"},
      {5, "", "5"},
      {-4, "", "-4"},
      {9, "a/b\\c~d", "9_a_b_c_d"},
      {9, "!\"#$%&'()*+,;<=>?@[]^`{|}", "9"},
      {9, "keep-_these", "9_keep-_these"},
      {9, "  __a  .. b__ ", "9_a_b"},
      {9, "中文 频道", "9_中文_频道"},
      {9, "全角　空格", "9_全角_空格"},               // ideographic space
      {9, "Ａ１，。、", "9_Ａ１，。、"},              // full-width letters, digits, commas stay
      {9, "ａ／ｂ：ｃ～ｄ＼ｅ", "9_ａ_ｂ_ｃ_ｄ_ｅ"},  // full-width separators become "_"
      // Full-width "－" becomes "-", which is kept like the ASCII one.
      {9, "！＂＃＄％＆＇＊＋－；＜＝＞？＠［］＾｀｛｜｝x", "9_-x"},
      // Control bytes become "_" like the other separators.
      {9, "tab\there", "9_tab_here"},
      {9, std::string("a\nb\x1b[31mc\x7f") + '\0' + "d", "9_a_b_31mc_d"},
      {1, letters150, "1_" + std::string(100, 'x')},
      {1, std::string(99, 'a') + "_" + "bbb", "1_" + std::string(99, 'a')},
      // The cut counts bytes and may split a character.
      {1, std::string(98, 'a') + chinese, "1_" + std::string(98, 'a') + chinese.substr(0, 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(safeStreamName(c.id, c.name), c.want) << c.name;
}

TEST(Signing, Md5AndSignedAddresses) {
  // These two digests are test vectors from RFC 1321; an empty input is valid and has a digest of
  // its own.
  EXPECT_EQ(md5Sum(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Sum("abc"), "900150983cd24fb0d6963f7d28e17f72");

  // The expiry is the current time plus one day, so this value gives 1700000000 + 86400 =
  // 1700086400 in each signed address below.
  FixedClock clock(1700000000);
  // The secret is global state shared with other tests. The checks up to the restoring line are
  // EXPECTs, which do not leave the test early, so the old value is put back even after a failure.
  std::string saved = config::GConfig.SignSecret;
  config::GConfig.SignSecret = "tavrosecret01";
  auto [sign, t] = qelSign("live1");
  EXPECT_EQ(sign, "c1564526a019f83607e8ff0b594f268d");
  EXPECT_EQ(t, 1700086400);

  const std::string q = "&t=1700086400&sync_version=";
  // The signature covers the stream part together with its query: live1 gets the value qelSign
  // gave above, while S and S?k=v differ. A query in the address leads to a second question mark.
  // A further path part is dropped, http becomes rtmp, and an address without a stream part comes
  // back unsigned.
  struct Case {
    std::string url;
    std::int64_t version;
    std::string want;
  } cases[] = {
      {"rtmp://H:1935/live/live1", 7,
       "rtmp://H:1935/live/live1?sign=c1564526a019f83607e8ff0b594f268d" + q + "7"},
      {"rtmp://H/live/S?k=v", 9,
       "rtmp://H/live/S?k=v?sign=e70ee3a3b5daab842f491df34fc83355" + q + "9"},
      {"rtmp://H/live/S/extra", -3,
       "rtmp://H/live/S?sign=f7cd1cf6b06f739682e34a365bfecf9e" + q + "-3"},
      {"http://H/live/S", 1, "rtmp://H/live/S?sign=f7cd1cf6b06f739682e34a365bfecf9e" + q + "1"},
      {"rtmp://H/live", 1, "rtmp://H/live"},
      {"S", 1, "S"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(originStationRtmpUrl(c.url, c.version), c.want) << c.url;
    // Two pushes started in the same second carry the same signature.
    EXPECT_EQ(originStationRtmpUrl(c.url, c.version), originStationRtmpUrl(c.url, c.version));
  }
  config::GConfig.SignSecret = saved;
}

// The value after each sign= is cut up to the next & or the end of the text. The key itself and
// the other parameters stay, so the line remains readable.
TEST(WithoutSign, LeavesTheSignatureOut) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"x 'rtmp://h/a/s?sign=0123abcd&t=5&sync_version=6' 2>&1",
       "x 'rtmp://h/a/s?sign=&t=5&sync_version=6' 2>&1"},
      {"a?sign=1&b?sign=2&c", "a?sign=&b?sign=&c"},
      {"tail sign=abc", "tail sign="},
      {"no signature here", "no signature here"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutSign(c.in), c.want);
}

// Split at the slashes, an accepted address has the parts "rtmp:", "", host, application and
// stream, none of the last three empty. A query belongs to the stream part but cannot replace its
// name, as /live/?k=v shows. The scheme is case-sensitive, and blanks and non-ASCII characters are
// refused.
TEST(ValidStationUrl, OnlyTheFivePartRtmpShape) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"rtmp://h/live/s", true},
      {"rtmp://10.0.0.1:1935/live/s", true},
      {"rtmp://h/live/s?k=v&x=y", true},
      {"rtmp://h/live", false},
      {"rtmp://h/live/", false},
      {"rtmp://h//s", false},
      {"rtmp:///live/s", false},
      {"rtmp://h/live/s/more", false},
      {"rtmp://h/live/?k=v", false},
      {"rtmps://h/live/s", false},
      {"http://h/live/s", false},
      {"RTMP://h/live/s", false},
      {"rtmp://h/live/a b", false},
      {"rtmp://h/live/频道", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validStationUrl(c.url), c.ok) << c.url;
}

TEST(PushStream, InvalidStationStartsNothing) {
  LogCapture logs;
  StreamInfo s;
  s.StationURL = "rtmp://h/live";
  // Status 1 marks a stream that should be pushed, so the refusal comes from the address, which
  // lacks its stream part, and not from the status.
  s.Status = 1;
  EXPECT_FALSE(pushStream(s));
  EXPECT_THAT(logs.all(), HasSubstr(" ERROR : pushStream() invalid stationUrl=rtmp://h/live\n"));
  EXPECT_THAT(logs.all(), ::testing::Not(HasSubstr("will run")));
}

TEST(PushStream, WithoutMd5NoUnsignedPushStarts) {
  LogCapture logs;
  StreamInfo s;
  s.StationURL = "rtmp://127.0.0.1:9/live/x";
  s.Source = "rtmp://127.0.0.1:9/live/in";
  s.Status = 1;
  // An OpenSSL that allows FIPS algorithms only, and so no MD5.
  ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 1), 1);
  // The FIPS switch acts on the whole process, so the result is kept and the switch undone before
  // anything is checked.
  bool started = pushStream(s);
  EVP_default_properties_enable_fips(nullptr, 0);
  EXPECT_FALSE(started);
  EXPECT_THAT(logs.all(), HasSubstr(" ERROR : md5Sum() failed : error:"));
  EXPECT_THAT(logs.all(), HasSubstr(" ERROR : pushStream() no signed push address, not started: "
                                    "stationUrl=rtmp://127.0.0.1:9/live/x\n"));
  EXPECT_THAT(logs.all(), ::testing::Not(HasSubstr("will run")));
  // Shows that MD5 works again, so the tests that follow are not affected by the switch.
  EXPECT_EQ(md5Sum("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// Leading blanks are skipped and a run of blanks and tabs counts as one separator. A line with
// fewer than two fields gives an empty string, which parsePushListing reports as an error.
TEST(Listing, PidIsTheSecondField) {
  struct Case {
    const char* line;
    const char* pid;
  } cases[] = {
      {"root      4242  0.0  0.1 1234 ffmpeg_live", "4242"},
      {"  root 17 x", "17"},
      {"root \t 18 x", "18"},
      {"root", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePushCmdPid(c.line), c.pid) << c.line;
}

TEST(Listing, KeepsPushLinesInOrderAndSkipsTheRest) {
  LogCapture logs;
  // A listed line must name both ffmpeg_live and sync_version, which leaves out the header, the
  // plain ffmpeg and the tail. Both grep lines name the two words and are still dropped, with or
  // without a path before the command. The last push ends in blanks and must still be found.
  std::string out =
      "\n  USER PID %CPU COMMAND\n"
      "root 10 0.0 /x/ffmpeg_live -i a rtmp://h/l/a?sign=1&t=2&sync_version=3\n"
      "root 11 0.0 /usr/bin/ffmpeg -i b rtmp://h/l/b?sign=1&t=2&sync_version=3\n"
      "   \n"
      "root 12 0.0 tail -F /x/logs/1_a.log\n"
      "ffmpeg_live?sync_version=1\n"
      "root 14 0.0 0.0 6432 720 pts/0 S+ 10:00 0:00 grep ffmpeg_live sync_version\n"
      "root 16 0.0 0.0 6432 720 pts/0 S+ 10:00 0:00 /usr/bin/grep ffmpeg_live sync_version\n"
      "root 15 0.0 0.1 9000 900 ? Ss 10:00 0:01 /y/ffmpeg_live -i rtmp://grep/l/grep "
      "rtmp://h/l/grep?sign=0123456789abcdef0123456789abcdef&t=2&sync_version=4\n"
      "www 13 0.0 /y/ffmpeg_live -i gr rtmp://h/l/c?sign=1&t=2&sync_version=4  \n\n";
  auto pushes = parsePushListing(out);
  // A grep is known by its command; a push whose addresses hold the word is
  // listed like any other.
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[0].pid, "10");
  EXPECT_EQ(pushes[0].content,
            "root 10 0.0 /x/ffmpeg_live -i a rtmp://h/l/a?sign=1&t=2&sync_version=3");
  EXPECT_EQ(pushes[1].pid, "15");
  // The station is the push address without its signature parameters, taken from the end of the
  // line and not from the source address, which also contains the word grep.
  EXPECT_EQ(pushTargetOf(pushes[1].content).station, "rtmp://h/l/grep");
  EXPECT_EQ(pushes[2].pid, "13");
  // Comes from the line "ffmpeg_live?sync_version=1": it names both words but is a single field,
  // so it has no pid and is reported instead of listed.
  EXPECT_THAT(logs.all(), HasSubstr(" ERROR : allPushing() parsed null push pid\n"));
}

TEST(Listing, AFailedListingIsNotAnEmptyOne) {
  // Without ps on the PATH the listing must fail, not report "nothing runs".
  std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::path empty = fs::temp_directory_path() / ("tavro-nops-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  ::testing::internal::CaptureStdout();
  auto pushes = allPushing();
  tool::flushLog(std::chrono::seconds(5));  // the writer thread prints it
  std::string out = ::testing::internal::GetCapturedStdout();
  ::setenv("PATH", savedPath.c_str(), 1);
  fs::remove_all(empty);
  EXPECT_FALSE(pushes.has_value());
  EXPECT_EQ(out, "命令执行错误: exec: \"ps\": executable file not found in $PATH, stderr: \n");

  EXPECT_TRUE(allPushing().has_value());  // ps back on the PATH
}

// Thirty-two lower-case hex digits, the form md5Sum returns. The matching tests use it for several
// stations, so they depend on the form of a signature and not on the secret.
const std::string kSign = "?sign=0123456789abcdef0123456789abcdef";

// Listing and killing are separate steps. The listing takes any line that names both words, apart
// from greps; planSync then kills just those whose last word is a push address of the agent's
// form.
TEST(Listing, OperatorsCommandsAreNeitherListedNorKilled) {
  // Real processes whose command lines, as ps shows them, are "bash -c
  // sleep 30; true" followed by these words.
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool listed;
    bool killed;
  };
  const std::vector<Case> cases = {
      {"an operator's watch",
       {"watch", "ps aux | grep ffmpeg_live | grep sync_version"},
       true,
       false},
      {"another command naming both", {"/opt/ffmpeg_live-notes", "sync_version"}, true, false},
      {"a stale push of ours",
       {"/n/ffmpeg_live", "-i", "src", "-f", "flv",
        "rtmp://127.0.0.1:9/live/gone" + kSign + "&t=1&sync_version=1"},
       true,
       true},
  };
  std::vector<platform::process::Child> children(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // bash takes the word after -c as its script and the following ones as $0, $1 and so on, so
    // they show up in ps without being run. The "; true" keeps bash from replacing itself with
    // sleep, which would take those words out of the command line.
    std::vector<std::string> argv = {"bash", "-c", "sleep 30; true"};
    argv.insert(argv.end(), cases[i].words.begin(), cases[i].words.end());
    ASSERT_EQ(children[i].start(argv), "");
  }
  auto all = allPushing();
  ASSERT_TRUE(all.has_value());
  // Only ours: other pushes may run on this machine.
  std::vector<pushInfo> mine;
  // Runs parallel to mine: caseOf[k] is the index of the case that started the process behind
  // mine[k].
  std::vector<std::size_t> caseOf;
  for (const auto& p : *all)
    for (std::size_t i = 0; i < cases.size(); ++i)
      if (p.pid == std::to_string(children[i].pid())) {
        mine.push_back(p);
        caseOf.push_back(i);
      }
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(std::count(caseOf.begin(), caseOf.end(), i), cases[i].listed ? 1 : 0)
        << cases[i].name;
  // With no streams wanted, nothing accounts for a push, so whatever survives here does so because
  // it is not recognised as the agent's own.
  auto plan = planSync(mine, {});
  for (std::size_t k = 0; k < mine.size(); ++k) {
    // plan.kill holds positions in the list passed to planSync, not process ids.
    bool killed = std::find(plan.kill.begin(), plan.kill.end(), k) != plan.kill.end();
    EXPECT_EQ(killed, cases[caseOf[k]].killed) << cases[caseOf[k]].name;
  }
}

// The update time is the version a running push must carry as sync_version. Status 1, the default,
// marks a stream that is to be pushed.
StreamInfo stream(std::string station, std::int64_t updateTime, std::int64_t status = 1) {
  StreamInfo s;
  s.StationURL = std::move(station);
  s.UpdateTime = updateTime;
  s.Status = status;
  return s;
}

// Builds a ps line with the pid as second field and the push address as last word, the two places
// the parser reads. The source stands earlier in the line, so a test can put a station there and
// show that it does not count.
pushInfo push(const std::string& pid, const std::string& address,
              const std::string& source = "rtmp://src/live/in") {
  return {pid, "root " + pid + " 0.0 0.1 /n/ffmpeg_live -re -i " + source + " -c copy -f flv " +
                   address};
}

TEST(Matching, PushAddressMustBeTheStationAndTheVersionExactly) {
  const std::string sig = kSign + "&t=9";
  // A push matches when its address is the station plus signature, expiry and version, the
  // stream's status is 1 or 3, and the version is the same text: 15 and 05 both fail against 5.
  // The ours flag is false where the address lacks the agent's form.
  struct Case {
    const char* name;
    pushInfo p;
    StreamInfo s;
    bool match;
    bool ours = true;  // a push address of the agent's form, else never killed
  } cases[] = {
      {"same", push("1", "rtmp://h/live/abc" + sig + "&sync_version=5"),
       stream("rtmp://h/live/abc", 5), true},
      {"longer stream name", push("1", "rtmp://h/live/abcd" + sig + "&sync_version=5"),
       stream("rtmp://h/live/abc", 5), false},
      {"shorter stream name", push("1", "rtmp://h/live/abc" + sig + "&sync_version=5"),
       stream("rtmp://h/live/abcd", 5), false},
      {"version 15 for 5", push("1", "rtmp://h/live/abc" + sig + "&sync_version=15"),
       stream("rtmp://h/live/abc", 5), false},
      {"version 5 for 15", push("1", "rtmp://h/live/abc" + sig + "&sync_version=5"),
       stream("rtmp://h/live/abc", 15), false},
      {"version 05 for 5", push("1", "rtmp://h/live/abc" + sig + "&sync_version=05"),
       stream("rtmp://h/live/abc", 5), false},
      {"digit elsewhere", push("15", "rtmp://h/live/abc" + sig + "&sync_version=7"),
       stream("rtmp://h/live/abc", 5), false},
      {"negative version", push("1", "rtmp://h/live/abc" + sig + "&sync_version=-2"),
       stream("rtmp://h/live/abc", -2), true},
      {"status 0", push("1", "rtmp://h/live/abc" + sig + "&sync_version=5"),
       stream("rtmp://h/live/abc", 5, 0), false},
      {"status 2", push("1", "rtmp://h/live/abc" + sig + "&sync_version=5"),
       stream("rtmp://h/live/abc", 5, 2), false},
      {"status 3", push("1", "rtmp://h/live/abc" + sig + "&sync_version=5"),
       stream("rtmp://h/live/abc", 5, 3), true},
      {"station with query", push("1", "rtmp://h/live/S?k=v" + sig + "&sync_version=5"),
       stream("rtmp://h/live/S?k=v", 5), true},
      {"query of another station", push("1", "rtmp://h/live/S?k=v" + sig + "&sync_version=5"),
       stream("rtmp://h/live/S", 5), false},
      {"station only in the source",
       push("1", "rtmp://other/live/x" + sig + "&sync_version=5", "rtmp://h/live/abc"),
       stream("rtmp://h/live/abc", 5), false},
      {"another port", push("1", "rtmp://h:1936/live/abc" + sig + "&sync_version=5"),
       stream("rtmp://h/live/abc", 5), false},
      {"unsigned address", push("1", "rtmp://h/live/abc?sync_version=5"),
       stream("rtmp://h/live/abc", 5), false, false},
      {"short signature", push("1", "rtmp://h/live/abc?sign=00&t=9&sync_version=5"),
       stream("rtmp://h/live/abc", 5), false, false},
      {"upper-case signature",
       push("1", "rtmp://h/live/abc?sign=0123456789ABCDEF0123456789abcdef&t=9&sync_version=5"),
       stream("rtmp://h/live/abc", 5), false, false},
      {"no expiry", push("1", "rtmp://h/live/abc" + kSign + "&sync_version=5"),
       stream("rtmp://h/live/abc", 5), false, false},
      {"more after the version", push("1", "rtmp://h/live/abc" + sig + "&sync_version=5&x=1"),
       stream("rtmp://h/live/abc", 5), false, false},
      {"not the last word",
       {"1", "root 1 /n/ffmpeg_live rtmp://h/live/abc" + sig + "&sync_version=5 -loglevel"},
       stream("rtmp://h/live/abc", 5),
       false,
       false},
      {"station of another shape", push("1", "rtmp://h/a/b/abc" + sig + "&sync_version=5"),
       stream("rtmp://h/live/abc", 5), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accountsFor(c.p, c.s), c.match) << c.name;
    // The pass decides the same way, from both sides.
    auto plan = planSync({c.p}, {c.s});
    // A push is killed when it is the agent's own and the stream does not account for it. "Version
    // 15 for 5" is killed, while "unsigned address" is left running.
    EXPECT_EQ(plan.kill.empty(), c.match || !c.ours) << c.name;
    // A stream is started when it is wanted and this push does not serve it. "Status 2" therefore
    // gives a kill without a start, and "unsigned address" a start without a kill.
    EXPECT_EQ(plan.start.empty(), c.match || !isPushed(c.s)) << c.name;
  }
}

TEST(Matching, PlanKillsUnaccountedPushesAndStartsMissingStreams) {
  const std::string sig = kSign + "&t=9&sync_version=";
  // The numbers expected in plan.kill are positions in this list, so a new entry belongs at the
  // end or shifts them.
  std::vector<pushInfo> pushes = {
      push("10", "rtmp://h/live/a" + sig + "1"),                  // current
      push("11", "rtmp://h/live/b" + sig + "1"),                  // stale version
      push("12", "rtmp://h/live/gone" + sig + "1"),               // dropped stream
      {"13", "root 13 0.0 /n/ffmpeg_live garbage sync_version"},  // not ours
      push("14", "rtmp://h/live/a" + sig + "1"),                  // a second push of a
      push("15", "rtmp://h/live/off" + sig + "1"),                // status 2 now
  };
  std::vector<StreamInfo> streams = {
      stream("rtmp://h/live/a", 1),      stream("rtmp://h/live/b", 2),
      stream("rtmp://h/live/off", 1, 2), stream("rtmp://h/live/new", 1),
      stream("rtmp://h/bad", 1),         stream("rtmp://h/live/idle", 1, 0),
  };
  auto plan = planSync(pushes, streams);
  // Position 1 carries version 1 where the stream now has 2, position 2 has no stream any more,
  // and position 5 has status 2. Positions 0 and 4 both match stream a, so the duplicate stays.
  EXPECT_THAT(plan.kill, ElementsAre(1, 2, 5));
  // The invalid station is handed to pushStream, which refuses it with a line.
  EXPECT_THAT(plan.start, ElementsAre(1, 3, 4));

  EXPECT_TRUE(planSync({}, {}).kill.empty());
  // Without streams both pushes of a go as well; position 3 stays because its last word is no push
  // address.
  EXPECT_THAT(planSync(pushes, {}).kill, ElementsAre(0, 1, 2, 4, 5));
  // With nothing running, stream 0 joins the starts. Streams 2 and 5 stay out because of their
  // status, 2 and 0.
  EXPECT_THAT(planSync({}, streams).start, ElementsAre(0, 1, 3, 4));
}

}  // namespace
}  // namespace tavro::sync
