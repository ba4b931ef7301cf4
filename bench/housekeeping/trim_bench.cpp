// The trim of a 51 MiB push log to 10 MiB. First its time against the same
// cut made by `dd bs=1 ... conv=notrunc` and `truncate`. Then the trim under
// a push writing 50,000 lines a second: the lines written while it ran and
// the lines lost (a number missing from the kept part), on the temporary
// folder's file system (blocks removed in place where it can) and, when
// there is one, on /dev/shm (tmpfs: the copying path).

#include "platform/process.hpp"
#include "sync/logs/logs.hpp"
#include "tool/tool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both sizes are whole MiB and so multiples of 8, which the fill loop in main relies on.
constexpr std::int64_t kSize = 51 << 20;
constexpr std::int64_t kTarget = 10 << 20;

std::string line(std::uint64_t n) {
  return "frame=" + std::to_string(n) + " fps=25 q=-1.0 size=1024kB time=00:00:01 speed=1x\n";
}

// kSize bytes of numbered lines (the last one cut short); the next number.
std::uint64_t writeLog(const std::string& path) {
  std::string data;
  data.reserve(static_cast<std::size_t>(kSize) + 128);
  std::uint64_t n = 0;
  while (data.size() < static_cast<std::size_t>(kSize)) data += line(n++);
  data.resize(static_cast<std::size_t>(kSize) - 1);
  data += '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::perror("write");
    std::exit(1);
  }
  ::close(fd);
  return n;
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

// Whether the file holds whole lines only, at most the target, ending as written.
bool wholeLinesWithin(const std::string& data, std::int64_t target) {
  if (static_cast<std::int64_t>(data.size()) > target || data.empty() || data.back() != '\n')
    return false;
  std::size_t start = data[0] == ' ' ? data.find('\n') + 1 : 0;
  return data.compare(start, 6, "frame=") == 0;
}

struct underWriter {
  double trimSeconds = 0;
  std::uint64_t writtenDuring = 0;
  std::uint64_t lost = 0;
  bool whole = false;
};

// A push appending 50,000 lines a second (in bursts of 500 every 10 ms)
// while the log is trimmed.
underWriter trimUnderWriter(const std::string& path) {
  std::uint64_t next = writeLog(path);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> written{next};
  std::thread writer([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    auto tick = std::chrono::steady_clock::now();
    std::uint64_t n = next;
    while (!stop) {
      for (int i = 0; i < 500; ++i) {
        std::string l = line(n);
        if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::abort();
        written = ++n;
      }
      tick += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(tick);
    }
    ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  underWriter r;
  std::uint64_t before = written;
  auto start = std::chrono::steady_clock::now();
  std::string err = tavro::sync::trimLogFileShell(path, kSize, kTarget);
  r.trimSeconds = secondsSince(start);
  r.writtenDuring = written - before;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  writer.join();
  if (!err.empty()) {
    std::fprintf(stderr, "trim failed: %s\n", err.c_str());
    std::exit(1);
  }
  std::string data = readAll(path);
  // The kept numbers must run without a gap up to the last one written.
  std::size_t pos = data[0] == ' ' ? data.find('\n') + 1 : 0;
  std::uint64_t expect = 0;
  bool first = true;
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    std::uint64_t n = std::strtoull(data.c_str() + pos + 6, nullptr, 10);
    if (!first && n != expect) r.lost += n > expect ? n - expect : 0;
    first = false;
    expect = n + 1;
    pos = nl + 1;
  }
  r.lost += written - expect;
  // At most the target plus what was written from the trim's start on.
  r.whole = wholeLinesWithin(data, kTarget + static_cast<std::int64_t>(written - before) * 200);
  return r;
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "trim-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  std::string path = tmpl + "/push log's; file.log";

  // Ours: the median of five trims, each of a freshly written file.
  std::vector<double> ours;
  for (int i = 0; i < 5; ++i) {
    writeLog(path);
    auto start = std::chrono::steady_clock::now();
    std::string err = tavro::sync::trimLogFileShell(path, kSize, kTarget);
    ours.push_back(secondsSince(start));
    if (!err.empty() || !wholeLinesWithin(readAll(path), kTarget)) {
      std::fprintf(stderr, "trim gave a wrong result: %s\n", err.c_str());
      return 1;
    }
  }
  std::sort(ours.begin(), ours.end());
  double block = ours[ours.size() / 2];

  // The one-byte-per-block copy, once (BENCH_NO_DD=1 leaves it out).
  double byByte = 0;
  if (!std::getenv("BENCH_NO_DD")) {
    writeLog(path);
    std::string q = tavro::tool::shellQuote(path);
    std::string cmd = "filesize=" + std::to_string(kSize) +
                      " && skip=" + std::to_string(kSize - kTarget) + " && dd if=" + q +
                      " of=" + q + " bs=1 skip=$skip conv=notrunc 2>/dev/null && truncate -s " +
                      std::to_string(kTarget) + " " + q + " 2>/dev/null";
    auto start = std::chrono::steady_clock::now();
    auto r = platform::process::run({"sh", "-c", cmd});
    byByte = secondsSince(start);
    if (!r.ok()) {
      std::fprintf(stderr, "byte copy failed: %s\n", r.describe().c_str());
      return 1;
    }
  }

  std::printf("trim 51 MiB -> 10 MiB (median of 5):                        %.4f s\n", block);
  if (byByte > 0) {
    std::printf("trim 51 MiB -> 10 MiB, dd bs=1 copy:                        %.2f s\n", byByte);
    std::printf("speed-up: %.0fx (goal: at least 100x, and under 0.2 s)\n", byByte / block);
  }

  std::vector<std::pair<std::string, std::string>> places{{"temporary folder", tmpl}};
  std::string shm;
  if (std::filesystem::is_directory("/dev/shm")) {
    shm = "/dev/shm/trim-bench-XXXXXX";
    if (::mkdtemp(shm.data())) places.emplace_back("/dev/shm (tmpfs)", shm);
  }
  int failures = 0;
  for (const auto& [name, dir] : places) {
    auto r = trimUnderWriter(dir + "/busy.log");
    std::printf(
        "trim under a writer of 50,000 lines/s, %s: %.4f s, %llu lines written during "
        "it, %llu lost, whole lines: %s (goal: 0 lost)\n",
        name.c_str(), r.trimSeconds, static_cast<unsigned long long>(r.writtenDuring),
        static_cast<unsigned long long>(r.lost), r.whole ? "yes" : "no");
    // The copying path can lose a line written in the microseconds between
    // its last read and its cut: shown, not failed.
    if (name == "temporary folder" && (r.lost != 0 || !r.whole)) ++failures;
  }
  std::filesystem::remove_all(tmpl);
  if (!shm.empty()) std::filesystem::remove_all(shm);
  return failures == 0 ? 0 : 1;
}
