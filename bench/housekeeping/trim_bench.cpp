// Times trimLogFileShell on a 51 MiB log cut to 10 MiB against the same cut
// made by `dd bs=1 ... conv=notrunc` and `truncate`, checks that both leave
// the same bytes, and prints the times and their ratio.

#include "platform/process.hpp"
#include "sync/log.hpp"
#include "tool/tool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// Both sizes are whole MiB and so multiples of 8, which the fill loop in main relies on.
constexpr std::int64_t kSize = 51 << 20;
constexpr std::int64_t kTarget = 10 << 20;

// The data has to go out in a single write call; a short count ends the program just like an
// error. O_TRUNC replaces what an earlier trim left behind.
void writeAll(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::perror("write");
    std::exit(1);
  }
  ::close(fd);
}

// The buffer takes its length from the file on disk, so a trim that leaves too many or too few
// bytes also fails the comparison with the expected text.
std::string readAll(const std::string& path) {
  std::string out(static_cast<std::size_t>(std::filesystem::file_size(path)), '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || ::read(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
    std::perror("read");
    std::exit(1);
  }
  ::close(fd);
  return out;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "trim-bench-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so from here on tmpl names the real folder.
  if (!::mkdtemp(tmpl.data())) return 1;
  // The space, quote and semicolon would break an unquoted shell command, so the name tests the
  // quoting as well.
  std::string path = tmpl + "/push log's; file.log";

  std::string data(static_cast<std::size_t>(kSize), '\0');
  std::mt19937_64 gen(42);
  // Eight bytes are copied per step; a length that is not a multiple of 8 would make the last copy
  // run past the end.
  for (std::size_t i = 0; i < data.size(); i += 8) {
    std::uint64_t v = gen();
    std::memcpy(&data[i], &v, 8);
  }
  // The tail to keep starts at 53477376 - 10485760 = 42991616.
  std::string expected = data.substr(static_cast<std::size_t>(kSize - kTarget));

  // Ours: the median of five trims, each of a freshly written file.
  std::vector<double> ours;
  for (int i = 0; i < 5; ++i) {
    writeAll(path, data);
    auto start = std::chrono::steady_clock::now();
    std::string err = tavro::sync::trimLogFileShell(path, kSize, kTarget);
    ours.push_back(secondsSince(start));
    if (!err.empty() || readAll(path) != expected) {
      std::fprintf(stderr, "block trim gave a wrong result: %s\n", err.c_str());
      return 1;
    }
  }
  std::sort(ours.begin(), ours.end());
  double block = ours[ours.size() / 2];

  // The one-byte-per-block copy, once.
  writeAll(path, data);
  std::string q = tavro::tool::shellQuote(path);
  // With bs=1, skip counts bytes. Input and output are the same file, so conv=notrunc must keep dd
  // from emptying it before it is read. Reading stays 41 MiB ahead of writing, so no unread byte
  // is overwritten, and truncate then drops the old tail.
  std::string line = "filesize=" + std::to_string(kSize) +
                     " && skip=" + std::to_string(kSize - kTarget) + " && dd if=" + q + " of=" + q +
                     " bs=1 skip=$skip conv=notrunc 2>/dev/null && truncate -s " +
                     std::to_string(kTarget) + " " + q + " 2>/dev/null";
  auto start = std::chrono::steady_clock::now();
  auto r = platform::process::run({"sh", "-c", line});
  double byByte = secondsSince(start);
  if (!r.ok() || readAll(path) != expected) {
    std::fprintf(stderr, "byte copy gave a wrong result: %s\n", r.describe().c_str());
    return 1;
  }
  std::filesystem::remove_all(tmpl);

  std::printf("trim 51 MiB -> 10 MiB, in-place block copy (median of 5): %.4f s\n", block);
  std::printf("trim 51 MiB -> 10 MiB, dd bs=1 copy:                     %.2f s\n", byByte);
  std::printf("speed-up: %.0fx (goal: at least 100x, and under 0.2 s)\n", byByte / block);
  return 0;
}
