#pragma once
// A table from text keys to values, built for the one lookup a repeat start
// makes in a table of many thousand clients: an open-addressing index of
// (hash, node) slots, four to a cache line, over nodes that carry their key
// bytes inline after the value. A hit costs the slot's line and the node's,
// where a chained map walks bucket, previous node, node and a separate key.
// Nodes never move, so callers may link them to one another.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace seatcap {

template <class Value, class Hash = std::hash<std::string_view>>
class KeyTable {
 public:
  class Node {
   public:
    Value value{};
    std::string_view key() const { return {reinterpret_cast<const char*>(this + 1), size_}; }

   private:
    friend class KeyTable;
    explicit Node(std::size_t hash, std::size_t size) : hash_(hash), size_(size) {}
    std::size_t hash_;
    std::size_t size_;
  };

  KeyTable() = default;
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;
  ~KeyTable() { clear(); }

  static std::size_t hashOf(std::string_view key) noexcept { return Hash{}(key); }

  /// Starts loading the slot where `hash` begins its probe, so that a caller
  /// can do so before it waits for the lock that guards the table. Reads
  /// only the table's published shape, never a slot, so it may run beside
  /// any change; a stale shape costs a useless load, nothing more.
  void prefetch(std::size_t hash) const noexcept {
    auto base = shapeBase_.load(std::memory_order_relaxed);
    auto mask = shapeMask_.load(std::memory_order_relaxed);
    if (base)
      __builtin_prefetch(reinterpret_cast<const void*>(base + (hash & mask) * sizeof(Slot)));
  }

  Node* find(std::string_view key) const noexcept { return find(key, hashOf(key)); }
  Node* find(std::string_view key, std::size_t hash) const noexcept {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (!s.node) return nullptr;
      if (s.hash == hash && s.node->key() == key) return s.node;
    }
  }

  /// The node of `key`, made with a default value when absent; true when made.
  std::pair<Node*, bool> emplace(std::string_view key) { return emplace(key, hashOf(key)); }
  /// The same, with the key's hash already at hand.
  std::pair<Node*, bool> emplace(std::string_view key, std::size_t hash) {
    static_assert(alignof(Node) <= alignof(std::max_align_t));
    if (Node* n = find(key, hash)) return {n, false};
    if ((size_ + 1) * 2 > slots_.size()) grow();
    void* raw = ::operator new(sizeof(Node) + key.size());
    Node* n;
    try {
      n = ::new (raw) Node(hash, key.size());
    } catch (...) {
      ::operator delete(raw);
      throw;
    }
    if (!key.empty()) std::memcpy(reinterpret_cast<char*>(n + 1), key.data(), key.size());
    place({hash, n});
    ++size_;
    return {n, true};
  }

  /// Removes a node of this table; the slots after it shift back so that
  /// every probe sequence stays unbroken without tombstones.
  void erase(Node* n) noexcept {
    std::size_t i = n->hash_ & mask();
    while (slots_[i].node != n) i = (i + 1) & mask();
    for (std::size_t j = (i + 1) & mask(); slots_[j].node; j = (j + 1) & mask()) {
      std::size_t home = slots_[j].hash & mask();
      // Slot j may fill the hole at i unless its home lies cyclically in (i, j].
      bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = {};
    destroy(n);
    --size_;
  }

  std::size_t size() const noexcept { return size_; }

  void clear() noexcept {
    for (Slot& s : slots_)
      if (s.node) destroy(s.node);
    slots_.clear();
    size_ = 0;
    publishShape();
  }

  template <class F>
  void forEach(F&& f) const {
    for (const Slot& s : slots_)
      if (s.node) f(*s.node);
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    Node* node = nullptr;
  };

  std::size_t mask() const noexcept { return slots_.size() - 1; }

  void place(Slot s) noexcept {
    std::size_t i = s.hash & mask();
    while (slots_[i].node) i = (i + 1) & mask();
    slots_[i] = s;
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.node) place(s);
    publishShape();
  }

  void publishShape() noexcept {
    shapeBase_.store(reinterpret_cast<std::uintptr_t>(slots_.data()), std::memory_order_relaxed);
    shapeMask_.store(slots_.empty() ? 0 : mask(), std::memory_order_relaxed);
  }

  static void destroy(Node* n) noexcept {
    n->~Node();
    ::operator delete(n);
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::atomic<std::uintptr_t> shapeBase_{0};
  std::atomic<std::size_t> shapeMask_{0};
};

}  // namespace seatcap
