// A stand-in for ffmpeg_live in the outage benchmark: two progress lines a
// second on standard output, as FFmpeg writes them, for as long as it runs.
// The file "outage" beside it, once touched, makes every push started before
// that moment fall silent, as a push whose source has failed does; pushes
// started afterwards write normally again.

#include <libgen.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int, char** argv) {
  std::string self = argv[0];
  std::string mark = std::string(::dirname(self.data())) + "/outage";
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  long frame = 0;
  for (;;) {
    struct stat st {};
    bool failed = ::stat(mark.c_str(), &st) == 0 &&
                  (st.st_mtim.tv_sec > started.tv_sec ||
                   (st.st_mtim.tv_sec == started.tv_sec && st.st_mtim.tv_nsec >= started.tv_nsec));
    if (!failed) {
      frame += 12;
      std::printf(
          "frame=%6ld fps= 25 q=-1.0 size=  %ldkB time=00:00:10.00 bitrate= 167.8kbits/s "
          "speed=1.00x\r",
          frame, frame);
      std::fflush(stdout);
    }
    ::usleep(500000);
  }
}
