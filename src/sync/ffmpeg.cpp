#include "sync/ffmpeg.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/logsafe.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tool/kill.hpp"
#include "tool/logger.hpp"
#include "tool/tool.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <unordered_set>

namespace tavro::sync {

using platform::logsafe::safe;
using tool::EE;
using tool::II;

namespace {

using platform::text::kBlanks;

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The ASCII table of safe names: 1 replace by "_", 2 remove, 0 keep.
constexpr int asciiAction(unsigned char c) {
  // Control bytes would reach the file name and every line that names it.
  if (c < 0x20 || c == 0x7F) return 1;
  switch (c) {
    case ' ':
    case '/':
    case '\\':
    case '.':
    case ':':
    case '~':
      return 1;
    default:
      break;
  }
  if ((c >= 0x21 && c <= 0x2C) || (c >= 0x3B && c <= 0x40) || c == 0x5B || c == 0x5D || c == 0x5E ||
      c == 0x60 || (c >= 0x7B && c <= 0x7D))
    return 2;
  return 0;
}

// Full-width punctuation (U+FF01..U+FF5E, the listed ones) in its UTF-8 form
// EF BC xx / EF BD xx: the ASCII character it stands for, or 0.
unsigned char fullWidthAscii(unsigned char b1, unsigned char b2) {
  unsigned cp;
  if (b1 == 0xBC && b2 >= 0x80 && b2 <= 0xBF)
    cp = 0xFF00 + (b2 - 0x80u);
  else if (b1 == 0xBD && b2 >= 0x80 && b2 <= 0xBF)
    cp = 0xFF40 + (b2 - 0x80u);
  else
    return 0;
  bool listed = (cp >= 0xFF01 && cp <= 0xFF0B) || cp == 0xFF0D || cp == 0xFF0F ||
                (cp >= 0xFF1A && cp <= 0xFF20) || (cp >= 0xFF3B && cp <= 0xFF3E) || cp == 0xFF40 ||
                (cp >= 0xFF5B && cp <= 0xFF5E);
  return listed ? static_cast<unsigned char>(cp - 0xFEE0) : 0;
}

void putAscii(std::string& out, unsigned char c) {
  switch (asciiAction(c)) {
    case 1:
      out += '_';
      break;
    case 2:
      break;
    default:
      out += static_cast<char>(c);
  }
}

std::string pushKey(std::string_view station, std::string_view version) {
  std::string key;
  key.reserve(station.size() + version.size() + 1);
  key += station;
  // Neither part can hold a blank: stations are checked, and a version is
  // read from a blank-separated word.
  key += ' ';
  key += version;
  return key;
}

}  // namespace

// ---- names and signatures ----

std::string safeStreamName(std::int64_t streamID, const std::string& old) {
  std::string id = std::to_string(streamID);
  if (old.empty()) return id;

  // Both character tables in one walk: a full-width form is turned into its
  // ASCII twin, which then meets the ASCII table like any other character.
  std::string s;
  s.reserve(old.size());
  const auto* p = reinterpret_cast<const unsigned char*>(old.data());
  std::size_t n = old.size();
  for (std::size_t i = 0; i < n;) {
    if (p[i] == 0xE3 && i + 2 < n && p[i + 1] == 0x80 && p[i + 2] == 0x80) {
      s += '_';
      i += 3;
      continue;
    }
    if (p[i] == 0xEF && i + 2 < n) {
      if (unsigned char a = fullWidthAscii(p[i + 1], p[i + 2])) {
        putAscii(s, a);
        i += 3;
        continue;
      }
    }
    putAscii(s, p[i]);
    ++i;
  }

  std::string squeezed;
  squeezed.reserve(s.size());
  for (char c : s) {
    if (c == '_' && !squeezed.empty() && squeezed.back() == '_') continue;
    squeezed += c;
  }
  std::string_view t = squeezed;
  while (!t.empty() && t.front() == '_') t.remove_prefix(1);
  while (!t.empty() && t.back() == '_') t.remove_suffix(1);
  if (t.empty()) return id;
  if (t.size() > maxLength) {
    // A byte cut: it may split a multi-byte character, as the log names of
    // earlier runs did, so the same stream keeps the same log.
    t = t.substr(0, maxLength);
    while (!t.empty() && t.back() == '_') t.remove_suffix(1);
  }
  id += '_';
  id += t;
  return id;
}

std::string md5Sum(std::string_view value) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(value.data(), value.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    // An OpenSSL whose providers refuse MD5 (a FIPS set-up): without this
    // line every station would refuse every push and nobody would know why.
    char reason[256] = "unknown error";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    EE("md5Sum() failed : {}", safe(reason));
    return "";
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::pair<std::string, std::int64_t> qelSign(const std::string& streamName) {
  std::int64_t expireTime = platform::clock::unixNow() + 86400;
  std::string text = config::Current().SignSecret;
  text += '#';
  text += streamName;
  text += '#';
  text += std::to_string(expireTime);
  return {md5Sum(text), expireTime};
}

std::string secRtmpUrl(const std::string& host, const std::string& app,
                       const std::string& channelName, std::int64_t version) {
  auto [sign, t] = qelSign(channelName);
  return fmt::format("rtmp://{}/{}/{}?sign={}&t={}&sync_version={}", host, app, channelName, sign,
                     t, version);
}

std::string originStationRtmpUrl(const std::string& url, std::int64_t version) {
  std::vector<std::string> sub;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = url.find('/', i);
    if (j == std::string::npos) {
      sub.push_back(url.substr(i));
      break;
    }
    sub.push_back(url.substr(i, j - i));
    i = j + 1;
  }
  if (sub.size() < 5) return url;
  return secRtmpUrl(sub[2], sub[3], sub[4], version);
}

bool validStationUrl(std::string_view url) {
  constexpr std::string_view scheme = "rtmp://";
  if (url.substr(0, scheme.size()) != scheme) return false;
  // Printable ASCII only: the address must come back unchanged, as one word,
  // from the process listing (which shows other bytes as "?").
  for (char c : url)
    if (c <= 0x20 || c >= 0x7F) return false;
  std::string_view rest = url.substr(scheme.size());
  auto s1 = rest.find('/');
  if (s1 == std::string_view::npos || s1 == 0) return false;  // host[:port]
  auto s2 = rest.find('/', s1 + 1);
  if (s2 == std::string_view::npos || s2 == s1 + 1) return false;  // app
  std::string_view stream = rest.substr(s2 + 1);
  if (contains(stream, "/")) return false;
  return !stream.empty() && stream.front() != '?';
}

// ---- the command ----

std::string volumeFilter(std::int64_t volumeType, std::int64_t volume) {
  double change = static_cast<double>(volume) / 100;
  double factor = volumeType == 1 ? 1 + change : 1 - change;
  return fmt::format("volume={:.2f}", factor);
}

std::vector<CmdArg> pushArgs(const StreamInfo& s, std::int64_t audioTranscode,
                             const std::string& program, const std::string& pushUrl) {
  std::vector<CmdArg> a;
  a.reserve(64);
  auto fixed = [&a](std::initializer_list<const char*> words) {
    for (const char* w : words) a.push_back({w, false});
  };
  auto value = [&a](std::string v) { a.push_back({std::move(v), true}); };
  auto number = [&a](std::int64_t v, const char* unit = "") {
    a.push_back({std::to_string(v) + unit, false});
  };

  value(program);
  fixed({"-re", "-rw_timeout", "20000000", "-fflags", "+discardcorrupt", "-analyzeduration",
         "5000000", "-probesize", "5000000", "-i"});
  value(s.Source);
  if (s.Recode == 1) {
    fixed({"-map", "0:v:0", "-map", "0:a:0", "-max_muxing_queue_size", "1024", "-bsf:a",
           "aac_adtstoasc", "-bf", "0", "-profile:v"});
    value(s.AVProfile);
    fixed({"-af"});
    a.push_back({volumeFilter(s.VolumeType, s.Volume), false});
    fixed({"-vcodec", "libx264", "-acodec", "aac", "-b:v"});
    number(s.BitRate, "k");
    fixed({"-bufsize"});
    number(s.BufSize, "k");
    fixed({"-maxrate"});
    number(s.MaxRate, "k");
    fixed({"-s"});
    value(s.Definition);
    fixed({"-preset", "veryfast", "-r"});
    number(s.FPS);
    fixed({"-keyint_min", "50", "-g", "50", "-sc_threshold", "0", "-ac", "2", "-ar", "44100",
           "-b:a", "64k"});
  } else if (audioTranscode == 1) {
    fixed({"-vcodec", "copy", "-ac", "2", "-ar", "48000", "-c:a", "aac", "-b:a", "64k"});
  } else {
    fixed({"-c", "copy"});
  }
  fixed({"-flvflags", "no_duration_filesize", "-f", "flv"});
  value(pushUrl);
  return a;
}

std::string pushShellLine(const std::vector<CmdArg>& args, const std::string& logPath) {
  std::string line = "nohup";
  for (const auto& arg : args) {
    line += ' ';
    line += arg.quoted ? tool::shellQuote(arg.text) : arg.text;
  }
  line += " 2>&1 | stdbuf -oL tr '\\r' '\\n' >> ";
  line += tool::shellQuote(logPath);
  line += " 2>&1 &";
  return line;
}

std::string pushLogPath(const StreamInfo& s) {
  std::string path = tool::ExePath();
  path += "logs/";
  path += safeStreamName(s.ID, s.Name);
  path += ".log";
  return path;
}

std::string withoutSign(std::string_view text) {
  constexpr std::string_view key = "sign=";
  std::string out;
  out.reserve(text.size());
  for (;;) {
    auto at = text.find(key);
    if (at == std::string_view::npos) break;
    out += text.substr(0, at + key.size());
    text.remove_prefix(at + key.size());
    auto amp = text.find('&');
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp);
  }
  out += text;
  return out;
}

std::string runDetachedCommandWithLog(const std::string& cmd) {
  // startDetached reaps the shell once it has backgrounded the pipeline;
  // FFmpeg and tr go on under init.
  std::string err = platform::process::startDetached({"/bin/sh", "-c", cmd});
  if (!err.empty()) return "启动进程失败: " + err;
  return "";
}

bool pushStream(StreamInfo s) {
  if (!validStationUrl(s.StationURL)) {
    // Such a push could not be recognised in the process table, so every
    // pass would start it again (or kill and restart it).
    EE("pushStream() invalid stationUrl={}", safe(s.StationURL));
    return false;
  }
  std::string pushUrl = originStationRtmpUrl(s.StationURL, s.UpdateTime);
  std::string program = tool::ExePath();
  program += "ffmpeg_live";
  auto args = pushArgs(s, config::Current().AudioTranscode, program, pushUrl);
  if (pushTargetOf(pushUrl).station.empty()) {
    // Unsigned (the digest failed): the station would refuse it anyway.
    EE("pushStream() no signed push address, not started: stationUrl={}", safe(s.StationURL));
    return false;
  }
  std::string cmd = pushShellLine(args, pushLogPath(s));
  II("will run cmd={}", safe(withoutSign(cmd)));
  if (auto err = runDetachedCommandWithLog(cmd); !err.empty()) {
    EE("pushStream() runDetachedCommand error : {}", safe(err));
    return false;
  }
  return true;
}

// ---- the running pushes ----

std::string parsePushCmdPid(std::string_view content) {
  int seen = 0;
  std::size_t i = 0;
  while (i <= content.size()) {
    std::size_t j = content.find(' ', i);
    if (j == std::string_view::npos) j = content.size();
    std::string_view piece = content.substr(i, j - i);
    if (!platform::text::trimSpace(piece).empty() && ++seen == 2) return std::string(piece);
    i = j + 1;
  }
  return "";
}

namespace {

// Whether the command of a `ps aux` line (its eleventh field on) is grep.
bool isGrepCommand(std::string_view line) {
  std::size_t i = 0;
  for (int field = 0; field < 10; ++field) {
    i = line.find_first_not_of(kBlanks, i);
    if (i == std::string_view::npos) return false;
    i = line.find_first_of(kBlanks, i);
    if (i == std::string_view::npos) return false;
  }
  i = line.find_first_not_of(kBlanks, i);
  if (i == std::string_view::npos) return false;
  std::string_view word = line.substr(i, line.find_first_of(kBlanks, i) - i);
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return word == "grep";
}

}  // namespace

std::vector<pushInfo> parsePushListing(std::string_view psOutput) {
  std::vector<pushInfo> out;
  std::string_view rest = platform::text::trimSpace(psOutput);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (platform::text::trimSpace(line).empty()) continue;
    // Leaves out an operator's own "ps aux | grep ffmpeg_live | grep
    // sync_version", which is no push; a push whose source or name merely
    // holds the word is one like any other.
    if (!contains(line, "ffmpeg_live") || !contains(line, "sync_version") || isGrepCommand(line))
      continue;
    std::string pid = parsePushCmdPid(line);
    if (pid.empty()) {
      EE("allPushing() parsed null push pid");
      continue;
    }
    out.push_back({std::move(pid), std::string(line)});
  }
  return out;
}

std::optional<std::vector<pushInfo>> allPushing() {
  // ps alone, filtered here: a shell pipeline ending in grep would report a
  // missing or failing ps as "nothing runs", and the pass would then start a
  // second push of every stream.
  platform::process::Options opts{
      platform::process::Output::Capture, platform::process::Output::Capture, {}};
  auto r = tool::runBounded("allPushing", {"ps", "auxww"}, opts);
  if (!r.ok()) {
    tool::writeStdout(
        fmt::format("命令执行错误: {}, stderr: {}\n", safe(r.describe()), safe(r.err)),
        tool::Severity::Error);
    return std::nullopt;
  }
  return parsePushListing(r.out);
}

namespace {

// Consumes `prefix` from the front of `s`; false when `s` does not start with it.
bool take(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Consumes a decimal integer (as %d prints one) and returns it; empty if none.
std::string_view takeInteger(std::string_view& s) {
  std::size_t n = !s.empty() && s[0] == '-' ? 1 : 0;
  std::size_t digits = n;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == digits) return {};
  std::string_view v = s.substr(0, n);
  s.remove_prefix(n);
  return v;
}

}  // namespace

PushTarget pushTargetOf(std::string_view content) {
  std::string_view line = platform::text::trimSpace(content);
  auto blank = line.find_last_of(kBlanks);
  std::string_view address = blank == std::string_view::npos ? line : line.substr(blank + 1);
  // The agent appends "?sign=…&t=…&sync_version=…" to the station address;
  // the last such mark is ours even when the station has a query of its own.
  auto q = address.rfind("?sign=");
  if (q == std::string_view::npos) return {};
  std::string_view station = address.substr(0, q);
  if (!validStationUrl(station)) return {};
  std::string_view rest = address.substr(q + 6);
  constexpr std::size_t kSignLength = 32;
  if (rest.size() < kSignLength) return {};
  for (char c : rest.substr(0, kSignLength))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  rest.remove_prefix(kSignLength);
  if (!take(rest, "&t=") || takeInteger(rest).empty() || !take(rest, "&sync_version=")) return {};
  std::string_view version = takeInteger(rest);
  if (version.empty() || !rest.empty()) return {};
  return {station, version};
}

bool accountsFor(const pushInfo& p, const StreamInfo& s) {
  if (!isPushed(s) || !validStationUrl(s.StationURL)) return false;
  PushTarget t = pushTargetOf(p.content);
  return !t.station.empty() && t.station == s.StationURL &&
         t.version == std::to_string(s.UpdateTime);
}

SyncPlan planSync(const std::vector<pushInfo>& pushes, const std::vector<StreamInfo>& streams) {
  SyncPlan plan;
  std::vector<std::string> wanted(streams.size());
  std::unordered_set<std::string_view> want;
  want.reserve(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& s = streams[i];
    if (!isPushed(s) || !validStationUrl(s.StationURL)) continue;
    wanted[i] = pushKey(s.StationURL, std::to_string(s.UpdateTime));
    want.insert(wanted[i]);
  }
  std::unordered_set<std::string> have;
  have.reserve(pushes.size());
  for (std::size_t i = 0; i < pushes.size(); ++i) {
    PushTarget t = pushTargetOf(pushes[i].content);
    // Not a push of ours (an operator's command that names ffmpeg_live and
    // sync_version, say): never ours to kill.
    if (t.station.empty()) continue;
    std::string key = pushKey(t.station, t.version);
    if (!want.contains(key)) plan.kill.push_back(i);
    have.insert(std::move(key));
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (!isPushed(streams[i])) continue;
    if (!wanted[i].empty() && have.contains(wanted[i])) continue;
    plan.start.push_back(i);
  }
  return plan;
}

}  // namespace tavro::sync
