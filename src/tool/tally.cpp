#include "tool/tally.hpp"

#include <array>
#include <atomic>
#include <cstddef>

namespace tavro::tool::tally {
namespace {

// Relaxed everywhere: each figure stands alone, and a reader may see one
// a moment late but never a torn value. Never destroyed, like the tasks
// that count.
struct Figures {
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Event::count)> events{};
  std::array<std::atomic<std::uint64_t>, kRules> ruleFailures{};
  std::array<std::atomic<std::uint64_t>, kRules> ruleKills{};
  std::atomic<std::int64_t> pushesRunning{-1};
  std::atomic<std::int64_t> lastGoodPoll{0};
};

Figures& figures() {
  static Figures& f = *new Figures;
  return f;
}

constexpr auto relaxed = std::memory_order_relaxed;

// Rules outside 1..kRules are a caller's slip; they are not counted rather
// than written out of bounds.
std::atomic<std::uint64_t>* ruleSlot(std::array<std::atomic<std::uint64_t>, kRules>& a, int rule) {
  if (rule < 1 || rule > kRules) return nullptr;
  return &a[static_cast<std::size_t>(rule - 1)];
}

}  // namespace

void note(Event e) {
  figures().events[static_cast<std::size_t>(e)].fetch_add(1, relaxed);
}

void note(Event e, std::uint64_t n) {
  figures().events[static_cast<std::size_t>(e)].fetch_add(n, relaxed);
}

std::uint64_t total(Event e) {
  return figures().events[static_cast<std::size_t>(e)].load(relaxed);
}

void noteRuleFailure(int rule) {
  if (auto* slot = ruleSlot(figures().ruleFailures, rule)) slot->fetch_add(1, relaxed);
}

std::uint64_t ruleFailures(int rule) {
  auto* slot = ruleSlot(figures().ruleFailures, rule);
  return slot ? slot->load(relaxed) : 0;
}

void notePushKilledByRule(int rule) {
  if (auto* slot = ruleSlot(figures().ruleKills, rule)) slot->fetch_add(1, relaxed);
}

std::uint64_t pushesKilledByRule(int rule) {
  auto* slot = ruleSlot(figures().ruleKills, rule);
  return slot ? slot->load(relaxed) : 0;
}

void setPushesRunning(std::int64_t n) {
  figures().pushesRunning.store(n, relaxed);
}

std::int64_t pushesRunning() {
  return figures().pushesRunning.load(relaxed);
}

void setLastGoodPoll(std::int64_t unixSeconds) {
  figures().lastGoodPoll.store(unixSeconds, relaxed);
}

std::int64_t lastGoodPoll() {
  return figures().lastGoodPoll.load(relaxed);
}

void resetForTest() {
  auto& f = figures();
  for (auto& a : f.events) a.store(0, relaxed);
  for (auto& a : f.ruleFailures) a.store(0, relaxed);
  for (auto& a : f.ruleKills) a.store(0, relaxed);
  f.pushesRunning.store(-1, relaxed);
  f.lastGoodPoll.store(0, relaxed);
}

}  // namespace tavro::tool::tally
