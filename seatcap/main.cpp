// seatcap: caps distinct clients per stream for the media server's start and
// stop callbacks. Takes no arguments; see README.md.

#include "seatcap.hpp"

#include <cstdlib>

int main() {
  // The expiry task and the log writer are never joined: leave without
  // running destructors under their feet. Every line is written by then.
  std::_Exit(seatcap::run());
}
