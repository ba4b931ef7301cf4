#pragma once
// A daemon's line writer: callers queue lines, one writer thread writes
// them. A caller never waits for the kernel to take a line, the lines of a
// burst go out together, in the order they were queued, and a stalled
// output costs lines (counted, and told of in one line once there is room
// again) rather than memory or the caller's time.
//
// Lines are copied into one buffer rather than handed over one string
// each: no line is allocated on one thread and freed on another, and the
// buffer keeps its capacity, so a steady flow allocates nothing.
//
// The thread is made by start(), which the daemon calls when its log
// starts; a daemon that cannot have it says so and ends. Until then (and
// in tests that never start it) whoever flushes writes the queue itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::lines {

/// One piece of a queued entry: its text and a tag of the user's own (which
/// output it goes to, its priority).
struct Part {
  std::uint8_t tag = 0;
  std::string_view text;
};

/// Queued entries as the write callback receives them, in order.
class Batch {
 public:
  /// Appends one entry of parts.
  void add(std::initializer_list<Part> parts);
  bool empty() const { return parts_.empty(); }
  std::size_t bytes() const { return bytes_.size(); }
  std::size_t entries() const { return entries_; }
  /// Calls fn(tag, text) for every part, in order.
  template <class Fn>
  void forEach(Fn&& fn) const {
    std::size_t begin = 0;
    for (const auto& p : parts_) {
      fn(p.tag, std::string_view(bytes_).substr(begin, p.end - begin));
      begin = p.end;
    }
  }
  /// Calls fn(tag of its first part, text of all its parts) for every
  /// entry, in order.
  template <class Fn>
  void forEachEntry(Fn&& fn) const {
    std::size_t first = 0, begin = 0;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (i + 1 < parts_.size() && !parts_[i + 1].first) continue;
      fn(parts_[first].tag, std::string_view(bytes_).substr(begin, parts_[i].end - begin));
      first = i + 1;
      begin = parts_[i].end;
    }
  }
  void swap(Batch& o) noexcept;
  /// Empties the batch, keeping its capacity unless a burst made it large.
  void clear() noexcept;

 private:
  struct Mark {
    std::size_t end;
    std::uint8_t tag;
    bool first;  // the entry's first part
  };
  std::string bytes_;
  std::vector<Mark> parts_;
  std::size_t entries_ = 0;
};

struct Options {
  /// How much may wait for the thread: beyond it entries are dropped. The
  /// byte bound holds the rare huge entry, which may pass it by one entry.
  std::size_t maxEntries = 8192;
  std::size_t maxBytes = 64u << 20;
  /// How long the thread lets entries gather before it writes them: under
  /// load one write carries hundreds of lines instead of one each.
  std::chrono::milliseconds gather{0};
  /// Writes one batch; one call at a time, in queue order.
  std::function<void(const Batch&)> write;
  /// Adds to the batch the entry that tells of `n` dropped entries (or
  /// nothing); it goes where they would have been, after the entries that
  /// made it.
  std::function<void(std::uint64_t n, Batch&)> tellDropped;
};

/// Writes all of `s` to `fd`, again after a signal; a failed write loses
/// the rest, as a log has nowhere else to say so.
void writeAll(int fd, std::string_view s);

class Writer {
 public:
  explicit Writer(Options o);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Makes the writer thread (once; later calls only report). "" or why
  /// it could not be had. The thread runs for the life of the process.
  std::string start();

  /// Queues one entry unless the queue is full or closed, or `admit` (run
  /// under the queue's lock) says no. Returns its sequence number, 0 when
  /// it was not queued.
  std::uint64_t add(std::initializer_list<Part> parts, bool (*admit)() = nullptr);

  /// Queues a last entry, full queue or not (`admit` as above), and closes
  /// the queue: nothing is added after it.
  void addLast(std::initializer_list<Part> parts, bool (*admit)() = nullptr);

  /// Runs `fn` under the queue's lock: an entry queued after it returns
  /// was judged by what `fn` changed.
  void underQueueLock(const std::function<void()>& fn);

  /// Waits until entry `seq` is written or `limit` has passed; true when
  /// it is. Without a thread the caller writes the queue itself.
  bool waitWritten(std::uint64_t seq, std::chrono::milliseconds limit);
  /// Waits for every entry queued so far.
  bool flush(std::chrono::milliseconds limit);

  /// Entries dropped so far because the queue was full.
  std::uint64_t dropped() const;

  /// Reopens a closed queue and forgets untold drops; for tests.
  void reopenForTest();

 private:
  void loop();
  bool drainOnce();
  bool admitLocked(bool (*admit)()) const;

  Options o_;
  // The queue: held only to add or take entries, never while writing.
  std::mutex mu_;
  std::condition_variable wake_, written_;
  Batch queued_;
  std::uint64_t added_ = 0, done_ = 0, droppedUntold_ = 0;
  std::atomic<std::uint64_t> droppedTotal_{0};
  bool idle_ = false, closed_ = false, started_ = false;
  // The writing side: one writer at a time keeps the order. Taken before mu_.
  std::mutex writeMu_;
  Batch writing_;
};

}  // namespace platform::lines
