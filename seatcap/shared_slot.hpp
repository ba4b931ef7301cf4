#pragma once
// One shared object that a reload replaces while callbacks use it. A mutex
// held for a pointer copy only: libstdc++ 12's std::atomic<std::shared_ptr>
// guards its pointer with a lock bit that ThreadSanitizer cannot see, which
// would hide real races behind false reports.

#include <atomic>
#include <memory>
#include <mutex>

namespace seatcap {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> p) : p_(std::move(p)) {}

  std::shared_ptr<T> load(std::memory_order = std::memory_order_seq_cst) const {
    std::lock_guard lock(mu_);
    return p_;
  }

  /// The replaced object is released after the lock: its end (threads
  /// joined, connections closed) never holds a caller.
  void store(std::shared_ptr<T> p, std::memory_order = std::memory_order_seq_cst) {
    exchange(std::move(p));
  }

  /// Puts `p` in and gives back the one it replaces, for the caller to
  /// release where its end holds no one.
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    std::lock_guard lock(mu_);
    p_.swap(p);
    return p;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace seatcap
