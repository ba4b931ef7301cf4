// seatcap: caps distinct clients per stream for the media server's start and
// stop callbacks. Without arguments it runs; --version, --help and
// --check-config are for an operator. See README.md.

#include "commands.hpp"
#include "seatcap.hpp"

#include <cstdlib>

int main(int argc, char** argv) {
  // An operator's command: answered before anything of a running service.
  if (argc > 1) return seatcap::runCommand(argc, argv);
  // The log's thread is made first: the service does not run without it.
  if (auto err = seatcap::startLog(); !err.empty()) {
    seatcap::writeStartFailure("log not started: " + err);
    return 1;
  }
  int status = seatcap::run();
  seatcap::flushLog();
  // The expiry task and the log writer are never joined: leave without
  // running destructors under their feet. Every line is written by then.
  std::_Exit(status);
}
