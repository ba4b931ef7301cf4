// A stand-in for ffmpeg_live in the outage benchmark and the soak: two
// progress lines a second on standard output, as FFmpeg writes them, for as
// long as it runs.
//
// Its source can fail, as seen from the files beside it:
// - "outage", once touched, makes every push started before that moment fall
//   silent, as a push whose source has failed does; pushes started
//   afterwards write normally again;
// - "silent/all" or "silent/<source key>" (the last part of the address
//   after -i) makes a push silent for as long as the file exists.
//
// With FAKE_PUSH_SEGMENTS set to a folder, it also plays the segment
// producer: every 2 seconds of output one `.tsinfo` file below
// <folder>/<application of the station address>, four kept, each lasting
// 2 s, or 25 s while "long/<source key>" exists beside it.

#include <libgen.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// "rtmp://host/app/name?query" -> "app"; empty when the address has no such part.
std::string application(std::string url) {
  url = url.substr(0, url.find('?'));
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  auto first = url.find('/', scheme + 3);
  if (first == std::string::npos) return "";
  auto second = url.find('/', first + 1);
  if (second == std::string::npos) return "";
  return url.substr(first + 1, second - first - 1);
}

void writeSegment(const std::string& dir, long slot, double seconds) {
  ::mkdir(dir.c_str(), 0755);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::string path = dir + "/seg" + std::to_string(slot % 4) + ".tsinfo";
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return;
  std::fprintf(f, "{\"#EXT-START-TIME\": %ld, \"#EXTINF\": %.3f}\n", static_cast<long>(now.tv_sec),
               seconds);
  std::fclose(f);
  ::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string here = std::string(::dirname(self.data())) + "/";
  std::string source, station;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-i" && i + 1 < argc) source = argv[i + 1];
  }
  if (argc > 1) station = argv[argc - 1];
  std::string key = source.substr(source.find_last_of('/') + 1);
  std::string mark = here + "outage";
  const char* segmentRoot = std::getenv("FAKE_PUSH_SEGMENTS");
  std::string app = application(station);
  std::string segmentDir =
      segmentRoot && *segmentRoot && !app.empty() ? std::string(segmentRoot) + "/" + app : "";
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  long frame = 0;
  for (long tick = 0;; ++tick) {
    struct stat st {};
    bool failed = ::stat(mark.c_str(), &st) == 0 &&
                  (st.st_mtim.tv_sec > started.tv_sec ||
                   (st.st_mtim.tv_sec == started.tv_sec && st.st_mtim.tv_nsec >= started.tv_nsec));
    failed =
        failed || exists(here + "silent/all") || (!key.empty() && exists(here + "silent/" + key));
    if (!failed) {
      frame += 12;
      std::printf(
          "frame=%6ld fps= 25 q=-1.0 size=  %ldkB time=00:00:10.00 bitrate= 167.8kbits/s "
          "speed=1.00x\r",
          frame, frame);
      std::fflush(stdout);
      if (!segmentDir.empty() && tick % 4 == 0)
        writeSegment(segmentDir, tick / 4, exists(here + "long/" + key) ? 25.0 : 2.0);
    }
    ::usleep(500000);
  }
}
