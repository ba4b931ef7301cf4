#pragma once
// Whole-file reads, system error texts in the form operators see in the log
// lines ("open /x/config.json: no such file or directory"), and the safe
// forms of the file work the daemons do on their own folders: an owned
// descriptor, opens that never follow a link, and one directory walk.

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace platform::files {

/// strerror text with a lower-case first letter.
std::string errnoText(int err);

/// Why a whole-file read failed; empty `error` when it did not.
struct ReadError {
  std::string error;
  /// The file is a regular file of more than the limit; `error` says so
  /// ("read <path>: file is larger than <limit> bytes"). Otherwise the file
  /// could not be opened or read, or is not a regular file.
  bool tooLarge = false;
};

/// Reads the whole of a regular file of at most `limit` bytes into `out`.
/// Anything else (a FIFO, a device such as /dev/zero, a folder) is refused
/// without being read, so a wrong path can neither block the caller nor
/// exhaust its memory ("open <path>: not a regular file").
ReadError readRegularFile(const std::string& path, std::size_t limit, std::string& out);

/// readRegularFile without a size limit. Returns "" or the error
/// ("open <path>: <reason>", "read <path>: <reason>").
std::string readFile(const std::string& path, std::string& out);

/// An owned file descriptor: -1 when empty, closed once by its destructor
/// (no retry of close on EINTR), movable, not copyable.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int release() noexcept;
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

/// A file opened without following a link, with the status of what was
/// opened (not of what the path names a moment later).
struct Opened {
  Fd fd;
  struct stat st {};
  std::string error;  ///< "open <path>: <reason>"; empty on success
};

/// Opens `name` relative to the directory `dirFd` (AT_FDCWD for the working
/// directory, or `name` absolute) with `flags` plus O_NOFOLLOW, O_CLOEXEC and
/// O_NONBLOCK (a FIFO must not hold the caller), then fstat's it. A symbolic
/// link in the last element fails with "too many levels of symbolic links".
/// `path` names the file in the error text.
Opened openNoFollow(int dirFd, const std::string& name, int flags, std::string_view path);

/// openNoFollow that also refuses anything but a regular file with a single
/// name: a hard link to a file elsewhere would let a change here reach it.
/// The error then reads "open <path>: not a regular file".
Opened openOwnRegular(int dirFd, const std::string& name, int flags, std::string_view path);

/// One entry met by walkTree.
struct WalkEntry {
  const std::string& path;  ///< the root joined with the names below it
  int dirFd;                ///< the open directory holding it (AT_FDCWD for the root)
  const std::string& name;  ///< its name in dirFd (the root: its path)
  /// Its own status (a link is not followed); null when it could not be read.
  const struct stat* st;
  /// Why the entry, or the directory's listing, could not be read: "lstat
  /// <path>: ...", "open <path>: ...", "readdirent <path>: ...". A directory
  /// whose listing fails is met twice: once with its status, then with this.
  std::string_view error;
};

/// Return false from a visit to end the walk.
using WalkVisit = std::function<bool(const WalkEntry&)>;

/// Walks `root` and everything below it, depth first, the entries of each
/// directory in byte order of their names. A symbolic link is met as an
/// entry and never followed, the root included; directories are opened
/// relative to their parent without following links, so a folder swapped
/// for a link during the walk is not entered either.
void walkTree(const std::string& root, const WalkVisit& visit);

}  // namespace platform::files
