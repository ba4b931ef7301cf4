// The open-addressing key table behind the admission store, checked against
// a standard map through long runs of random changes. Weak hashes force the
// long probe runs and wrap-arounds where removal has to shift slots back.

#include "key_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

struct FewHashes {  // eight hashes for every key: long clusters
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s) % 8;
  }
};

struct TopHashes {  // every key starts its probe in the last slots: wrap-around
  std::size_t operator()(std::string_view s) const noexcept {
    return ~std::size_t{0} - std::hash<std::string_view>{}(s) % 3;
  }
};

template <class Table>
void checkAgainstModel(unsigned seed) {
  Table table;
  std::map<std::string, int> model;
  std::map<std::string, const typename Table::Node*> nodes;
  std::mt19937 rng(seed);
  auto keyOf = [&](unsigned n) {
    // Short keys, keys longer than any inline buffer, and the empty key.
    if (n == 0) return std::string();
    return std::string(n % 5 == 0 ? 70 : 3, 'k') + std::to_string(n);
  };
  for (int step = 0; step < 20000; ++step) {
    std::string key = keyOf(rng() % 300);
    switch (rng() % 3) {
      case 0: {
        auto [node, made] = table.emplace(key);
        ASSERT_EQ(made, !model.contains(key)) << key;
        if (made) {
          node->value = step;
          model[key] = step;
          nodes[key] = node;
        }
        ASSERT_EQ(node, nodes[key]) << "a node moved: " << key;
        break;
      }
      case 1:
        if (auto* node = table.find(key)) {
          ASSERT_TRUE(model.contains(key)) << key;
          table.erase(node);
          model.erase(key);
          nodes.erase(key);
        }
        break;
      default:
        break;
    }
    ASSERT_EQ(table.size(), model.size());
    if (step % 997 == 0) {
      for (const auto& [k, v] : model) {
        auto* node = table.find(k);
        ASSERT_NE(node, nullptr) << "lost after changes: " << k;
        ASSERT_EQ(node->key(), k);
        ASSERT_EQ(node->value, v);
      }
      std::map<std::string, int> listed;
      table.forEach([&](const auto& n) { listed[std::string(n.key())] = n.value; });
      ASSERT_EQ(listed, model);
    }
  }
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(keyOf(1)), nullptr);
}

TEST(KeyTable, MatchesAMapThroughRandomChanges) {
  checkAgainstModel<seatcap::KeyTable<int>>(1);
  checkAgainstModel<seatcap::KeyTable<int, FewHashes>>(2);
  checkAgainstModel<seatcap::KeyTable<int, TopHashes>>(3);
}

TEST(KeyTable, KeysAreExactBytes) {
  seatcap::KeyTable<int> table;
  std::string withZero("a\0b", 3);
  table.emplace(withZero).first->value = 1;
  table.emplace("a").first->value = 2;
  EXPECT_EQ(table.find(withZero)->value, 1);
  EXPECT_EQ(table.find("a")->value, 2);
  EXPECT_EQ(table.find(std::string("a\0c", 3)), nullptr);
  EXPECT_EQ(table.find("A"), nullptr);
  // Prefetching works on an empty table and on stale hashes alike.
  seatcap::KeyTable<int> empty;
  empty.prefetch(12345);
  table.prefetch(~std::size_t{0});
}

}  // namespace
