// The segment duration rule: over-long HLS segments described by the
// .tsinfo files below a stream's segment directory.

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/json.hpp"
#include "platform/logsafe.hpp"
#include "sync/monitor/health.hpp"
#include "sync/monitor/monitor.hpp"
#include "tool/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

namespace tavro::sync {

using platform::files::errnoText;
using platform::format::formatFixed;
using platform::logsafe::safe;
using tool::EE;
using tool::II;

namespace {

// A segment description is a few dozen bytes; anything far larger is not one.
constexpr std::size_t kMaxTsinfoSize = 1 << 20;

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::pair<std::vector<std::string>, std::string> GetTsinfoFiles(const std::string& root) {
  std::vector<std::string> found;
  std::string base = root;
  if (base.empty() || base[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return {found, "getwd: " + errnoText(errno)};
    base = std::string(cwd) + (base.empty() ? "" : "/" + base);
  }
  // The walk stops at the first entry it cannot read.
  std::string err;
  platform::files::walkTree(base, [&](const platform::files::WalkEntry& e) {
    if (!e.error.empty()) {
      err = e.error;
      return false;
    }
    if (!S_ISDIR(e.st->st_mode) && endsWith(e.name, ".tsinfo")) found.push_back(e.path);
    return true;
  });
  return {found, err};
}

parsed<TsinfoData> parseTsinfoFile(const std::string& path) {
  // Only a regular file of sensible size is read: a FIFO or a device under
  // the segment tree must not hold the check pass.
  std::string content;
  std::string readErr;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) {
    readErr = "open " + path + ": " + errnoText(errno);
  } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
             static_cast<std::size_t>(st.st_size) > kMaxTsinfoSize) {
    readErr = "open " + path + ": not a segment description";
  } else {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readErr = "read " + path + ": " + errnoText(errno);
        break;
      }
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
      if (content.size() > kMaxTsinfoSize) {
        readErr = "read " + path + ": not a segment description";
        break;
      }
    }
  }
  if (fd >= 0) ::close(fd);
  if (!readErr.empty()) return {{}, "读取文件失败: " + readErr};
  return parseTsinfo(content);
}

parsed<TsinfoData> parseTsinfo(std::string_view content) {
  boost::system::error_code ec;
  boost::json::parse_options opt;
  opt.max_depth = 64;
  boost::json::value v = boost::json::parse(content, ec, {}, opt);
  if (ec) return {{}, "解析 JSON 失败: " + ec.message()};
  TsinfoData data;
  if (auto err = platform::json::decode(v, data); !err.empty())
    return {{}, "解析 JSON 失败: " + err};
  return {data, ""};
}

segmentResult checkEXTINFTooBig(const std::string& streamName, const std::string& stationURL) {
  const std::string root = config::Current().SegmentPath;
  if (root.empty()) return {0, 0, ""};
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    auto slash = stationURL.find('/', from);
    parts.push_back(
        std::string_view(stationURL)
            .substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  // "." and ".." would lead the walk out of the segment folder.
  if (parts.size() < 4 || parts[parts.size() - 2] == "." || parts[parts.size() - 2] == "..") {
    EE("checkEXTINFTooBig() split stationURL={} is bad", safe(stationURL));
    return {-1, 0, ""};
  }
  std::string dir = fmt::format("{}/{}", root, parts[parts.size() - 2]);
  II("checkEXTINFTooBig() streamName={}, segmentPath={}", safe(streamName), safe(dir));
  auto [files, walkErr] = GetTsinfoFiles(dir);
  std::int64_t now = platform::clock::unixNow();
  for (const auto& file : files) {
    auto info = parseTsinfoFile(file);
    if (!info.error.empty()) continue;
    float extinf = info.value.Extinf;
    if (extinf >= 20.0f && now - 60 < info.value.ExtStartTime) {
      std::string desc = fmt::format("@@@@@@@@@@@@@@@@@@@@@ 推流名称[{}]: 切片过大[{}]秒",
                                     streamName, formatFixed(extinf, 3));
      EE("{}", safe(desc));
      return {2, extinf, desc};
    }
    II("@@@@@@@@@@@@@@@@@@@@@ 推流名称[{}]: 切片[{}]秒, segmentPath={}", safe(streamName),
       formatFixed(extinf, 3), safe(dir));
  }
  return {1, 0, ""};
}

}  // namespace tavro::sync
