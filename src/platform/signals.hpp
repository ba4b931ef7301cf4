#pragma once
// Orderly stops on SIGTERM (systemctl stop) and SIGINT (Ctrl-C), and
// reloads on SIGHUP (systemctl reload).

#include <atomic>
#include <functional>

namespace platform::signals {

/// Calls `onStop` with "SIGTERM" or "SIGINT", on a thread of its own, at the
/// first of these signals; later ones are ignored while it runs. The signal
/// handler itself only writes to a pipe, and dispositions reset at exec, so
/// children started afterwards keep the default action. False when the pipe
/// or the thread could not be had (the signals then keep their default).
bool onStopSignal(std::function<void(const char* name)> onStop);

/// Calls `onReload` on a thread of its own at every SIGHUP; signals that come
/// while it runs are folded into one more call. The handler only writes to a
/// pipe, as above. False when the pipe or the thread could not be had (SIGHUP
/// then keeps its default, which ends the process). Unblocks SIGHUP in the
/// calling thread, so one held since the process was started (with SIGHUP
/// blocked, as the units start the daemons) is taken now.
bool onReloadSignal(std::function<void()> onReload);

/// Holds reloads back until the daemon is ready: before, neither the
/// settings a reload would replace nor the tables it would touch exist. The
/// reload handler asks; start-up opens it once serving is about to begin.
class ReloadGate {
 public:
  enum class Asked {
    now,        ///< ready: reload
    held,       ///< not ready: the first reload held, to run at open()
    heldAgain,  ///< not ready, one is held already: folded into it
  };
  Asked ask() {
    int s = kNotReady;
    if (state_.compare_exchange_strong(s, kHeld)) return Asked::held;
    return s == kHeld ? Asked::heldAgain : Asked::now;
  }
  /// From now on every reload runs; true when one was held, which the
  /// caller then runs.
  bool open() { return state_.exchange(kReady) == kHeld; }

 private:
  enum { kNotReady, kHeld, kReady };
  std::atomic<int> state_{kNotReady};
};

}  // namespace platform::signals
