#include "platform/signals.hpp"

#include "platform/threads.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace platform::signals {
namespace {

int gPipeWrite = -1;
int gReloadPipeWrite = -1;

extern "C" void notePipe(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  (void)!::write(gPipeWrite, &b, 1);
  errno = saved;
}

extern "C" void noteReload(int) {
  int saved = errno;
  unsigned char b = 1;
  // A full pipe already holds a reload to come: the byte may be dropped.
  (void)!::write(gReloadPipeWrite, &b, 1);
  errno = saved;
}

// Opens the pipe that `handler` writes to, starts `reader` on its read end
// and only then sends `signos` to the handler.
bool route(int& writeEnd, bool nonBlocking, std::function<void(int readEnd)> reader,
           void (*handler)(int), std::initializer_list<int> signos) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // A handler must never block on a full pipe.
  if (nonBlocking) ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  writeEnd = fds[1];
  int readEnd = fds[0];
  if (!platform::threads::startDetached(
          [readEnd, reader = std::move(reader)] { reader(readEnd); })) {
    ::close(fds[0]);
    ::close(fds[1]);
    writeEnd = -1;
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : signos) ::sigaction(signo, &sa, nullptr);
  return true;
}

}  // namespace

bool onStopSignal(std::function<void(const char* name)> onStop) {
  auto reader = [onStop = std::move(onStop)](int readEnd) {
    unsigned char b = 0;
    for (;;) {
      ssize_t n = ::read(readEnd, &b, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    onStop(b == SIGINT ? "SIGINT" : "SIGTERM");
  };
  return route(gPipeWrite, false, std::move(reader), notePipe, {SIGTERM, SIGINT});
}

bool onReloadSignal(std::function<void()> onReload) {
  auto reader = [onReload = std::move(onReload)](int readEnd) {
    unsigned char buf[64];
    for (;;) {
      ssize_t n = ::read(readEnd, buf, sizeof buf);
      if (n > 0) {
        onReload();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  };
  bool routed = route(gReloadPipeWrite, true, std::move(reader), noteReload, {SIGHUP});
  // The service starts the daemon with SIGHUP blocked (env --block-signal),
  // as its default action would end a daemon that has no handler yet: one
  // that came meanwhile is taken now, by the handler in place.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return routed;
}

}  // namespace platform::signals
