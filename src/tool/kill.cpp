#include "tool/kill.hpp"

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tool/logger.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace tavro::tool {

// The limit replaces whatever timeout the caller put in options. A timed-out run is logged here
// but still returned, so callers must check the result themselves.
platform::process::Result runBounded(std::string_view who, const std::vector<std::string>& argv,
                                     platform::process::Options options) {
  options.timeout = kProgramTimeout;
  auto r = platform::process::run(argv, options);
  if (r.timedOut)
    EE("{}() {} did not end within {}s: killed", who, argv.empty() ? "" : argv[0],
       kProgramTimeout.count());
  return r;
}

std::string KillProcess(const std::string& pid) {
  // The signal is sent here, not by a kill(1) child: nothing to start or
  // wait for. The error keeps the form of kill(1)'s.
  auto fail = [&](std::string_view why) {
    return "failed to kill process " + pid + ": " + std::string(why) + ", output: ";
  };
  auto n = platform::text::parseInt(pid);
  if (!n.error.empty() || n.value <= 0 || n.value > std::numeric_limits<pid_t>::max())
    return fail("invalid process id");
  if (::kill(static_cast<pid_t>(n.value), SIGKILL) != 0)
    return fail(platform::files::errnoText(errno));
  II("$$$$$$$ kill -9 {} success", pid);
  return "";
}

}  // namespace tavro::tool
