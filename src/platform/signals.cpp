#include "platform/signals.hpp"

#include "platform/threads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace platform::signals {
namespace {

int gPipeWrite = -1;

extern "C" void notePipe(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  (void)!::write(gPipeWrite, &b, 1);
  errno = saved;
}

}  // namespace

bool onStopSignal(std::function<void(const char* name)> onStop) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  gPipeWrite = fds[1];
  int readEnd = fds[0];
  bool started = platform::threads::startDetached([readEnd, onStop = std::move(onStop)] {
    unsigned char b = 0;
    for (;;) {
      ssize_t n = ::read(readEnd, &b, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    onStop(b == SIGINT ? "SIGINT" : "SIGTERM");
  });
  if (!started) {
    ::close(fds[0]);
    ::close(fds[1]);
    gPipeWrite = -1;
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = notePipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return true;
}

}  // namespace platform::signals
