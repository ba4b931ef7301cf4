// The follower loop: one thread follows every monitored push log and files
// the lines it reads into the monitor table, a batch per sweep.
//
// Each log is followed the way `tail -F` would (the last ten lines first,
// then by name: waiting while the file is missing, reading a replacement
// from its start, reading a file cut by someone else from its start), with
// one difference: when the trim cuts the file's head, the follower moves its
// place by what the trim removed, so no line is filed twice or skipped.

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/logsafe.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"
#include "sync/ffmpeg.hpp"
#include "sync/logs/logs.hpp"
#include "sync/monitor/monitor.hpp"
#include "sync/monitor/table.hpp"
#include "sync/push_logs.hpp"
#include "tool/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tavro::sync {

using platform::files::errnoText;
using platform::logsafe::safe;
using tool::EE;
using tool::II;

namespace {

std::atomic<long long> gTailDeadlineMs{10000};

// How much is read at once, and at most from one log in one sweep, so one
// flooded log neither fills the memory nor holds the others back.
constexpr std::size_t kChunk = 64 * 1024;
constexpr off_t kSweepShare = 4 << 20;
// Lines filed under one hold of the table lock.
constexpr std::size_t kBatch = 4096;
// A longer line is filed as its first this many bytes, the rest dropped up
// to its line feed: a log without line feeds must not grow the follower.
constexpr std::size_t kMaxLine = 1 << 20;
// The bytes before the follower's place that it keeps to tell a file
// rewritten past that place from one appended to.
constexpr std::size_t kMark = 32;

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

// One followed push log.
struct follower {
  StreamInfo s;
  std::string path;
  platform::files::Fd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t offset = 0;
  std::string partial;
  // The rest of an overlong line is being dropped.
  bool skipping = false;
  // The last bytes before `offset` as they were read, and the modification
  // time the file had when it was last looked at.
  std::string mark;
  timespec seen{};
  // The trim's cuts of the open file as this follower has taken them.
  std::uint64_t cutEpoch = ~0ull;
  std::uint64_t cutSeq = 0;
  std::int64_t cutRemoved = 0;
  std::chrono::steady_clock::time_point lastOutput;
};

// How a follower's turn in a sweep ended.
struct turn {
  bool more = false;   ///< it left unread output for the next sweep
  bool ended = false;  ///< the monitor must end
  std::string error;   ///< the error that ends it, if any
};

class followerLoop {
 public:
  void add(std::vector<newMonitor> monitors) {
    {
      std::lock_guard lock(inboxMutex_);
      for (auto& m : monitors) inbox_.push_back(std::move(m));
    }
    wake_.notify_one();
  }

  bool start() {
    std::lock_guard lock(startMutex_);
    if (!started_) started_ = platform::threads::startDetached([this] { run(); });
    return started_;
  }

  void dropAll() {
    std::unique_lock lock(inboxMutex_);
    inbox_.clear();
    ++dropGeneration_;
    wake_.notify_one();
    // Waits for the loop to have let every follower go, unless it never ran.
    if (!running_) return;
    dropped_.wait_for(lock, std::chrono::seconds(5),
                      [this] { return droppedGeneration_ == dropGeneration_; });
  }

 private:
  void run() {
    {
      std::lock_guard lock(inboxMutex_);
      running_ = true;
    }
    for (;;) {
      auto deadline = std::chrono::milliseconds(gTailDeadlineMs.load());
      auto pause =
          std::min<std::chrono::milliseconds>(std::chrono::milliseconds(250), deadline / 3);
      takeInbox();
      bounds_ = currentLineBounds();
      bool more = sweep(deadline);
      std::unique_lock lock(inboxMutex_);
      if (!more && inbox_.empty() && dropGeneration_ == droppedGeneration_)
        wake_.wait_for(lock, pause);
    }
  }

  void takeInbox() {
    std::vector<newMonitor> fresh;
    {
      std::lock_guard lock(inboxMutex_);
      fresh.swap(inbox_);
      if (dropGeneration_ != droppedGeneration_) {
        followers_.clear();
        droppedGeneration_ = dropGeneration_;
        dropped_.notify_all();
      }
    }
    for (auto& m : fresh) {
      II("@@@@@@@ scanStreamLog() will start stream monitor, StationURL={}",
         safe(m.stream.StationURL));
      auto f = std::make_unique<follower>();
      f->s = std::move(m.stream);
      f->path = m.logPath.empty() ? followedLogPath(f->s) : std::move(m.logPath);
      f->lastOutput = platform::clock::steadyNow();
      II("tailWithTimeout() 开始监控日志文件: {}", safe(f->path));
      open(*f, /*atStart=*/true);
      // A new monitor under a station still followed (its old one was let
      // go from the table): the new follower replaces the old.
      followers_[f->s.StationURL] = std::move(f);
    }
  }

  // One pass over every follower; whether any left output unread.
  bool sweep(std::chrono::milliseconds deadline) {
    if (auto version = pushLogsVersion(); version != pushLogsVersion_) {
      pushLogsVersion_ = version;
      pushLogs_ = pushLogsCopy();
    }
    bool more = false;
    std::vector<std::string> ending;
    std::vector<std::string> errors;
    for (auto& [station, f] : followers_) {
      turn t = follow(*f, deadline);
      more = more || t.more;
      if (batch_.size() >= kBatch) flush();
      if (t.ended) {
        ending.push_back(station);
        errors.push_back(std::move(t.error));
      }
    }
    flush();
    for (std::size_t i = 0; i < ending.size(); ++i) {
      if (!errors[i].empty())
        EE("scanStreamLog() 监控错误={}, StationURL={}", safe(errors[i]), safe(ending[i]));
      endMonitor(ending[i]);
      II("scanStreamLog() 退出, StationURL={}", safe(ending[i]));
      followers_.erase(ending[i]);
    }
    return more;
  }

  turn follow(follower& f, std::chrono::milliseconds deadline) {
    turn t;
    std::string err;
    std::size_t before = batch_.size();
    t.more = readNew(f, err);
    if (err.empty()) followName(f, err);
    if (batch_.size() != before) f.lastOutput = platform::clock::steadyNow();
    if (!err.empty()) {
      t.ended = true;
      t.error = "tailWithTimeout() 读取失败: " + err;
      return t;
    }
    if (auto it = pushLogs_.find(f.s.StationURL); it != pushLogs_.end() && it->second != f.path) {
      // The push now writes elsewhere (the stream was renamed and its push
      // replaced): this monitor ends, the next registry pass follows the
      // new log.
      II("tailWithTimeout() 推流日志已更换为{}, 退出监测, StationURL={}", safe(it->second),
         safe(f.s.StationURL));
      t.ended = true;
      return t;
    }
    if (platform::clock::steadyNow() - f.lastOutput < deadline) return t;
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0 && errno == ENOENT) {
      EE("tailWithTimeout() 日志文件不存在: {}", safe(f.path));
      t.ended = true;
      t.error = "stat " + f.path + ": " + errnoText(ENOENT);
      return t;
    }
    if (!stillPushed(f.s.StationURL)) {
      II("tailWithTimeout() 推流已过期，退出监测, StationURL={}", safe(f.s.StationURL));
      t.ended = true;
      return t;
    }
    f.lastOutput = platform::clock::steadyNow();
    return t;
  }

  // Opens the file when it is there: at its last ten lines when the
  // follower starts, at its start when it appears later.
  static void open(follower& f, bool atStart) {
    // Opened as tail opens it: a link names the push log it points to.
    platform::files::Fd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    f.fd = std::move(fd);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.partial.clear();
    f.skipping = false;
    f.cutEpoch = ~0ull;  // the trim's record of this file is read before the first read
    HeadCuts cuts = headCutsOf(f.dev, f.ino);
    f.cutSeq = cuts.seq;
    f.cutRemoved = cuts.removed;
    f.offset = atStart ? lastLinesStart(f.fd.get(), st.st_size, 10) : 0;
    setMark(f);
    f.seen = {};
  }

  // Remembers the bytes before the follower's place as the file holds them.
  static void setMark(follower& f) {
    off_t from = std::max<off_t>(0, f.offset - static_cast<off_t>(kMark));
    f.mark = readAt(f.fd.get(), from, static_cast<std::size_t>(f.offset - from));
  }

  // Whether the file was cut and written again up to or past the follower's
  // place since it last looked (a rewrite that did not show as a shrink):
  // the bytes before its place are no longer those it read. Only asked when
  // the file changed since the last look.
  static bool rewritten(const follower& f) {
    if (f.mark.empty()) return false;
    off_t from = f.offset - static_cast<off_t>(f.mark.size());
    return readAt(f.fd.get(), from, f.mark.size()) != f.mark;
  }

  // Takes what was read into the follower's lines: complete lines go to the
  // batch, the rest waits; an overlong line is cut at kMaxLine.
  void takeBytes(follower& f, std::string_view data, std::int64_t now) {
    if (f.skipping) {
      auto nl = data.find('\n');
      if (nl == std::string_view::npos) return;
      data.remove_prefix(nl);  // the line feed ends the cut line
      f.skipping = false;
    }
    f.partial.append(data);
    std::size_t from = 0;
    for (std::size_t nl = f.partial.find('\n'); nl != std::string::npos;
         nl = f.partial.find('\n', from)) {
      std::string_view line(f.partial.data() + from, std::min(nl - from, kMaxLine));
      std::string_view trimmed = platform::text::trimSpace(line);
      if (!trimmed.empty()) {
        batch_.push_back({&f.s.StationURL, std::string(trimmed), now, progressOf(trimmed)});
        names_.push_back(&f.s.Name);
      }
      from = nl + 1;
    }
    f.partial.erase(0, from);
    if (f.partial.size() > kMaxLine) {
      f.partial.resize(kMaxLine);
      f.skipping = true;
    }
  }

  // Takes the trim's cuts of the open file since the last read; false while
  // a cut is under way (the file is read in a later sweep).
  static bool takeCuts(follower& f, std::uint64_t epoch) {
    if (epoch == f.cutEpoch) return true;
    HeadCuts cuts = headCutsOf(f.dev, f.ino);
    if (cuts.seq % 2 == 1) return false;
    if (cuts.removed != f.cutRemoved) {
      off_t removed = static_cast<off_t>(cuts.removed - f.cutRemoved);
      if (f.offset >= removed) {
        f.offset -= removed;
      } else {
        // The cut went past what was read: the rest is gone.
        f.offset = 0;
        f.partial.clear();
        f.skipping = false;
      }
      f.cutRemoved = cuts.removed;
      // The bytes before the place moved with the cut, and the trim blanks
      // the line it tore: the mark is taken again from the cut file.
      setMark(f);
    }
    f.cutSeq = cuts.seq;
    f.cutEpoch = epoch;
    return true;
  }

  // Reads what was appended since the last read and batches its complete
  // lines; whether output was left for the next sweep.
  bool readNew(follower& f, std::string& err) {
    if (!f.fd) return false;
    std::uint64_t epoch = headCutEpoch();
    if (!takeCuts(f, epoch)) return true;
    // Kept to undo the read if a trim cut the file meanwhile.
    off_t startOffset = f.offset;
    std::string startPartial = f.partial;
    std::string startMark = f.mark;
    bool startSkipping = f.skipping;
    std::size_t startBatch = batch_.size();

    struct stat st {};
    if (::fstat(f.fd.get(), &st) == 0) {
      bool changed = st.st_mtim.tv_sec != f.seen.tv_sec || st.st_mtim.tv_nsec != f.seen.tv_nsec ||
                     st.st_size != f.offset;
      // Cut by someone else, or cut and written again as far within one
      // sweep: what it holds now is read from its start.
      if (st.st_size < f.offset || (changed && rewritten(f))) {
        f.offset = 0;
        f.partial.clear();
        f.skipping = false;
        f.mark.clear();
      }
      f.seen = st.st_mtim;
    }
    std::int64_t now = platform::clock::monoNow();
    char buf[kChunk];
    off_t read = 0;
    bool more = false;
    for (;;) {
      // A batch's worth of lines is one turn too: short lines must not make
      // the batch outgrow what a share of bytes would.
      if (read >= kSweepShare || batch_.size() - startBatch >= kBatch) {
        more = true;
        break;
      }
      ssize_t n = ::pread(f.fd.get(), buf, sizeof buf, f.offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = "read " + f.path + ": " + errnoText(errno);
        break;
      }
      if (n == 0) break;
      f.offset += n;
      read += n;
      std::string_view got(buf, static_cast<std::size_t>(n));
      // The last bytes before the new place: those read now, after what
      // was kept of the earlier ones.
      if (got.size() >= kMark) {
        f.mark.assign(got.substr(got.size() - kMark));
      } else {
        f.mark.append(got);
        if (f.mark.size() > kMark) f.mark.erase(0, f.mark.size() - kMark);
      }
      takeBytes(f, got, now);
    }
    if (headCutEpoch() != epoch && headCutsOf(f.dev, f.ino).seq != f.cutSeq) {
      // A trim moved the file under the read: undone, and read again once
      // the cut is taken.
      f.offset = startOffset;
      f.partial = std::move(startPartial);
      f.mark = std::move(startMark);
      f.skipping = startSkipping;
      f.seen = {};
      batch_.resize(startBatch);
      names_.resize(startBatch);
      return true;
    }
    return more;
  }

  // Follows the name: a vanished file is let go, a replaced one is read from
  // its start, after what its writer left in the old one.
  void followName(follower& f, std::string& err) {
    struct stat st {};
    bool present = ::stat(f.path.c_str(), &st) == 0;
    if (f.fd && present && st.st_dev == f.dev && st.st_ino == f.ino) return;
    if (f.fd) {
      // Bounded: a trim stuck in its cut must not hold the loop.
      for (int i = 0; i < 64 && readNew(f, err) && err.empty(); ++i) {
      }
      f.fd.reset();
      f.partial.clear();
      f.skipping = false;
    }
    if (present) open(f, /*atStart=*/false);
  }

  // Writes the batch's lines to the agent's log, then files them.
  void flush() {
    for (std::size_t i = 0; i < batch_.size(); ++i)
      // FFmpeg echoes its output address; the agent's log never holds a
      // signature.
      II("[{}] {}", safe(*names_[i]), safe(withoutSign(batch_[i].line)));
    fileLines(batch_, bounds_);
    batch_.clear();
    names_.clear();
  }

  std::mutex inboxMutex_;
  std::condition_variable wake_;
  std::condition_variable dropped_;
  std::vector<newMonitor> inbox_;
  std::uint64_t dropGeneration_ = 0;
  std::uint64_t droppedGeneration_ = 0;
  bool running_ = false;
  std::mutex startMutex_;
  bool started_ = false;

  // The loop thread's own.
  std::map<std::string, std::unique_ptr<follower>> followers_;
  std::vector<filedLine> batch_;
  std::vector<const std::string*> names_;
  lineBounds bounds_;
  std::uint64_t pushLogsVersion_ = ~0ull;
  std::unordered_map<std::string, std::string> pushLogs_;
};

// Lives until exit: its thread is never joined.
followerLoop& gLoop = *new followerLoop;

}  // namespace

bool startFollowing() {
  return gLoop.start();
}

void followLogs(std::vector<newMonitor> monitors) {
  if (monitors.empty()) return;
  gLoop.add(std::move(monitors));
}

void dropFollowersForTest() {
  gLoop.dropAll();
}

void add2Lines(const std::string& line, const StreamInfo& s) {
  II("[{}] {}", safe(s.Name), safe(withoutSign(line)));
  fileLines({{&s.StationURL, line, platform::clock::monoNow(), progressOf(line)}},
            currentLineBounds());
}

void setTailDeadlineForTest(std::chrono::milliseconds deadline) {
  gTailDeadlineMs = deadline.count();
}

}  // namespace tavro::sync
