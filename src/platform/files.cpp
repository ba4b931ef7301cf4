#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace platform::files {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

ReadError readRegularFile(const std::string& path, std::size_t limit, std::string& out) {
  out.clear();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {"open " + path + ": " + errnoText(errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string err = "open " + path + ": " +
                      (S_ISDIR(st.st_mode) ? errnoText(EISDIR) : std::string("not a regular file"));
    ::close(fd);
    return {err};
  }
  auto tooLarge = [&] {
    ::close(fd);
    out.clear();
    return ReadError{"read " + path + ": file is larger than " + std::to_string(limit) + " bytes",
                     true};
  };
  if (static_cast<unsigned long long>(st.st_size) > limit) return tooLarge();
  // The size is a hint only: the file may grow while it is read.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = "read " + path + ": " + errnoText(errno);
      ::close(fd);
      out.clear();
      return {err};
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limit - out.size()) return tooLarge();
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

std::string readFile(const std::string& path, std::string& out) {
  return readRegularFile(path, std::numeric_limits<std::size_t>::max(), out).error;
}

}  // namespace platform::files
