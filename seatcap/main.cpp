// seatcap: caps distinct clients per stream for the media server's start and
// stop callbacks. Takes no arguments; see README.md.

#include "seatcap.hpp"

int main() {
  return seatcap::run();
}
