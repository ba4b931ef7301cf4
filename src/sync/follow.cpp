// The follower of one push log: reads the lines the push appends and files
// them in the stream's monitor until the monitor must end.
//
// It follows the file in process, the way `tail -F` would (the last ten lines
// first, then by name: waiting while the file is missing, reading a
// replacement from its start), with one difference: when the file is cut in
// place (the trim keeps its last part), it goes on after the last line it
// read instead of reading the kept part again, so no line is filed twice.

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/logsafe.hpp"
#include "platform/text.hpp"
#include "sync/ffmpeg.hpp"
#include "sync/monitor_table.hpp"
#include "tool/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace tavro::sync {

using platform::files::errnoText;
using platform::logsafe::safe;
using tool::EE;
using tool::II;

namespace {

std::atomic<long long> gTailDeadlineMs{10000};

// How much of a file is read back to find the last ten lines, or the place
// after the last line read once the file has been cut.
constexpr std::size_t kChunk = 64 * 1024;
constexpr off_t kResyncWindow = 1 << 20;

// Reads [from, from + len) of `fd`; short at the end of the file.
std::string readAt(int fd, off_t from, std::size_t len) {
  std::string out(len, '\0');
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, len - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Where the last `count` lines of a file of `size` bytes begin.
off_t lastLinesStart(int fd, off_t size, int count) {
  off_t end = size;
  int seen = 0;
  bool first = true;
  while (end > 0) {
    off_t from = std::max<off_t>(0, end - static_cast<off_t>(kChunk));
    std::string chunk = readAt(fd, from, static_cast<std::size_t>(end - from));
    for (std::size_t i = chunk.size(); i-- > 0;) {
      if (chunk[i] != '\n') {
        first = false;
        continue;
      }
      // The line feed that ends the file closes the last line, it does not
      // start one.
      if (first && from + static_cast<off_t>(i) == size - 1) {
        first = false;
        continue;
      }
      if (++seen == count) return from + static_cast<off_t>(i) + 1;
    }
    end = from;
  }
  return 0;
}

class logFollower {
 public:
  logFollower(std::string path, StreamInfo s) : path_(std::move(path)), s_(std::move(s)) {}
  ~logFollower() { closeFile(); }

  monitorError run() {
    II("tailWithTimeout() 开始监控日志文件: {}", safe(path_));
    openIfPresent(/*atStart=*/true);
    auto lastOutput = platform::clock::steadyNow();
    auto deadline = std::chrono::milliseconds(gTailDeadlineMs.load());
    auto pause = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(250), deadline / 3);
    for (;;) {
      std::string err;
      if (readNew(err) > 0) lastOutput = platform::clock::steadyNow();
      if (!err.empty()) return {"tailWithTimeout() 读取失败: " + err};
      followName(err);
      if (!err.empty()) return {"tailWithTimeout() 读取失败: " + err};

      std::string pushLog = recordedPushLog(s_.StationURL);
      if (!pushLog.empty() && pushLog != path_) {
        // The push now writes elsewhere (the stream was renamed and its push
        // replaced): this follower ends, the next registry pass follows the
        // new log.
        II("tailWithTimeout() 推流日志已更换为{}, 退出监测, StationURL={}", safe(pushLog),
           safe(s_.StationURL));
        return {};
      }

      if (platform::clock::steadyNow() - lastOutput >= deadline) {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) {
          EE("tailWithTimeout() 日志文件不存在: {}", safe(path_));
          return {"stat " + path_ + ": " + errnoText(ENOENT)};
        }
        if (!stillPushed(s_.StationURL)) {
          II("tailWithTimeout() 推流已过期，退出监测, StationURL={}", safe(s_.StationURL));
          return {};
        }
        lastOutput = platform::clock::steadyNow();
      }
      std::this_thread::sleep_for(pause);
    }
  }

 private:
  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Opens the file when it is there: at its last ten lines when the
  // follower starts, at its start when it appears later.
  void openIfPresent(bool atStart) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return;
    }
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    offset_ = atStart ? lastLinesStart(fd, st.st_size, 10) : 0;
  }

  // Files every complete line appended since the last read; the number of
  // lines read.
  int readNew(std::string& err) {
    if (fd_ < 0) return 0;
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size < offset_) resync(st.st_size);
    int lines = 0;
    char buf[kChunk];
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, offset_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = "read " + path_ + ": " + errnoText(errno);
        return lines;
      }
      if (n == 0) return lines;
      offset_ += n;
      partial_.append(buf, static_cast<std::size_t>(n));
      std::size_t from = 0;
      for (std::size_t nl = partial_.find('\n'); nl != std::string::npos;
           nl = partial_.find('\n', from)) {
        std::string_view line(partial_.data() + from, nl - from);
        lastLine_.assign(line);
        ++lines;
        std::string_view trimmed = platform::text::trimSpace(line);
        if (!trimmed.empty()) add2Lines(std::string(trimmed), s_);
        from = nl + 1;
      }
      partial_.erase(0, from);
    }
  }

  // The file was cut in place and now holds its last part: go on right after
  // the last line read, found in what was kept (searched from the end).
  // Without it the file holds other text now, read from its start as tail
  // would.
  void resync(off_t size) {
    partial_.clear();
    offset_ = 0;
    if (lastLine_.empty()) return;
    std::string needle = lastLine_ + "\n";
    auto overlap = static_cast<off_t>(needle.size());
    for (off_t end = size; end > 0;) {
      off_t from = std::max<off_t>(0, end - std::max(kResyncWindow, 2 * overlap));
      std::string window = readAt(fd_, from, static_cast<std::size_t>(end - from));
      if (auto at = window.rfind(needle); at != std::string::npos) {
        offset_ = from + static_cast<off_t>(at + needle.size());
        return;
      }
      if (from == 0) break;
      end = from + overlap - 1;  // a line across the window's start is seen whole
    }
  }

  // Follows the name: a vanished file is let go, a replaced one is read from
  // its start, after what its writer left in the old one.
  void followName(std::string& err) {
    struct stat st {};
    bool present = ::stat(path_.c_str(), &st) == 0;
    if (fd_ >= 0 && present && st.st_dev == dev_ && st.st_ino == ino_) return;
    if (fd_ >= 0) {
      readNew(err);
      closeFile();
      partial_.clear();
      lastLine_.clear();
    }
    if (present) openIfPresent(/*atStart=*/false);
  }

  std::string path_;
  StreamInfo s_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;
  std::string partial_;
  std::string lastLine_;
};

}  // namespace

void scanStreamLog(StreamInfo s) {
  II("@@@@@@@ scanStreamLog() will start stream monitor, StationURL={}", safe(s.StationURL));
  std::string logPath;
  {
    std::lock_guard lock(mStreamMonitorsMutex);
    if (auto it = mStreamMonitors.find(s.StationURL); it != mStreamMonitors.end())
      logPath = it->second.logPath;
  }
  if (logPath.empty()) logPath = followedLogPath(s);
  auto err = tailWithTimeout(logPath, s);
  if (!err.empty())
    EE("scanStreamLog() 监控错误={}, StationURL={}", safe(err.text), safe(s.StationURL));
  std::lock_guard lock(mStreamMonitorsMutex);
  mStreamMonitors.erase(s.StationURL);
  II("scanStreamLog() 退出, StationURL={}", safe(s.StationURL));
}

bool isTimeoutError(const monitorError& err) {
  if (err.empty()) return false;
  if (err.timeout) return true;
  return err.text.find("timeout") != std::string::npos ||
         err.text.find("deadline") != std::string::npos;
}

monitorError tailWithTimeout(const std::string& logPath, const StreamInfo& s) {
  return logFollower(logPath, s).run();
}

void add2Lines(const std::string& line, const StreamInfo& s) {
  // FFmpeg echoes its output address; the agent's log never holds a signature.
  II("[{}] {}", safe(s.Name), safe(withoutSign(line)));
  std::int64_t now = platform::clock::monoNow();
  // Read here, before the lock, so neither the check pass nor a scrape has
  // to parse lines to know the latest figures.
  progressFigures progress = progressOf(line);
  std::lock_guard lock(mStreamMonitorsMutex);
  auto it = mStreamMonitors.find(s.StationURL);
  if (it == mStreamMonitors.end()) return;
  streamMonitor& m = it->second;
  m.lines.push_back({now, line});
  if (progress.fps) m.lastFps = progress.fps;
  if (progress.speed) m.lastSpeed = progress.speed;
}

void setTailDeadlineForTest(std::chrono::milliseconds deadline) {
  gTailDeadlineMs = deadline.count();
}

}  // namespace tavro::sync
