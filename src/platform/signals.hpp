#pragma once
// Orderly stops on SIGTERM (systemctl stop) and SIGINT (Ctrl-C), and
// reloads on SIGHUP (systemctl reload).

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

}  // namespace platform::signals
