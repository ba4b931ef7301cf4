#pragma once
// An orderly stop: work that must not be cut half way (a trim rewriting a
// push log in place) holds a ticket while it runs; the stop refuses new
// tickets and waits, for a bounded time, for the ones held.

#include <chrono>

namespace tavro::tool {

/// Held for the length of one uncuttable piece of work. Test it before
/// starting: false once a stop has begun, and the work must not start.
class UncutWork {
 public:
  UncutWork();
  ~UncutWork();
  UncutWork(const UncutWork&) = delete;
  UncutWork& operator=(const UncutWork&) = delete;
  explicit operator bool() const noexcept { return granted_; }

 private:
  bool granted_;
};

/// Refuses further tickets and waits up to `limit` for the held ones to be
/// given back. Returns whether none is held any more.
bool stopUncutWork(std::chrono::milliseconds limit);

/// Lets tickets be granted again; for tests.
void resetStopForTest();

}  // namespace tavro::tool
