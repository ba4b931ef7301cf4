#include "platform/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace platform::threads {
bool startDetached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// std::thread::hardware_concurrency counts every online core: a server
// pinned to a few would run several busy threads per core, each waking for
// a handful of connections and giving its core away at every epoll_wait.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace platform::threads
