/*
 * Checks RbTree against a std::map keyed by (key, address), which ItemOrder mirrors so that equal
 * keys still have one fixed order. The random test toggles items in and out of both structures and
 * calls ExpectSame, which runs CheckRbTree and then compares the in-order walk and First/Last with
 * the map. The search test compares SearchNotBelow, Search, Prev and Next with map lookups on a
 * tree of even keys. The last test looks at where the colour bit is stored.
 */
#include "memory/rb_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "memory/rb_tree_check.h"

namespace vellum::heap {
namespace {

// Records with duplicate keys, told apart by their address (like the
// allocator's size-then-address orders).
struct Item {
  int key;
  RbNode link;
};

Item* ItemOf(const RbNode* n) { return RbOwner<Item, &Item::link>(n); }

struct ItemOrder {
  // Orders by key, then by node address, so Compare returns 0 only when a and b are the same node.
  // The link sits at the same offset in every Item, so this matches the (key, Item*) order of Ref
  // even for duplicate keys.
  static int Compare(const RbNode* a, const RbNode* b) {
    int ka = ItemOf(a)->key, kb = ItemOf(b)->key;
    if (ka != kb) return ka < kb ? -1 : 1;
    return a < b ? -1 : a > b ? 1 : 0;
  }
};

using Tree = RbTree<ItemOrder>;
using Ref = std::map<std::pair<int, const Item*>, Item*>;

// Stops at the first failing check. On an empty map the tree must report empty and null ends.
void ExpectSame(const Tree& tree, const Ref& ref) {
  ASSERT_EQ(CheckRbTree(tree), "");
  std::vector<Item*> got;
  tree.ForEach([&](RbNode* n) { got.push_back(ItemOf(n)); });
  ASSERT_EQ(got.size(), ref.size());
  size_t i = 0;
  for (auto& [k, item] : ref) ASSERT_EQ(got[i++], item);
  if (ref.empty()) {
    EXPECT_TRUE(tree.empty());
    EXPECT_EQ(tree.First(), nullptr);
    EXPECT_EQ(tree.Last(), nullptr);
  } else {
    EXPECT_EQ(ItemOf(tree.First()), ref.begin()->second);
    EXPECT_EQ(ItemOf(tree.Last()), ref.rbegin()->second);
  }
}

TEST(RbTree, RandomInsertRemoveMatchesOrderedMap) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 20; ++round) {
    std::vector<Item> items(200 + round * 37);
    Tree tree;
    tree.Init();
    Ref ref;
    // in[i] says whether items[i] is in the tree. Each picked item is inserted when out and
    // removed when in, and the flag is flipped afterwards.
    std::vector<bool> in(items.size());
    for (int step = 0; step < 3000; ++step) {
      size_t i = rng() % items.size();
      Item* it = &items[i];
      if (!in[i]) {
        // A new key is drawn only while the item is out of the tree, because both its map entry
        // and its tree position depend on the key at removal. With keys below 50 and 200 to 903
        // items, many keys repeat, so the address tiebreak decides the order.
        it->key = static_cast<int>(rng() % 50);  // many duplicates
        tree.Insert(&it->link);
        ref[{it->key, it}] = it;
      } else {
        tree.Remove(&it->link);
        ref.erase({it->key, it});
      }
      in[i] = !in[i];
      // Full checks walk the whole tree, so they run only on steps 0, 97, 194 and so on, plus once
      // after the loop.
      if (step % 97 == 0) ExpectSame(tree, ref);
    }
    ExpectSame(tree, ref);
    // Drain in random order down to empty.
    for (size_t i = 0; i < items.size(); ++i) {
      if (in[i]) {
        tree.Remove(&items[i].link);
        ref.erase({items[i].key, &items[i]});
      }
    }
    // After the drain, the tree must be empty with null First and Last.
    ExpectSame(tree, ref);
  }
}

TEST(RbTree, SearchesAndNeighbours) {
  std::mt19937 rng(99);
  std::vector<Item> items(300);
  Tree tree;
  tree.Init();
  Ref ref;
  for (auto& it : items) {
    // Keys are even and at most 1998, so the odd probes below fall between elements, and -1 and
    // 2001 fall outside every key.
    it.key = static_cast<int>(rng() % 1000) * 2;  // even keys only
    tree.Insert(&it.link);
    ref[{it.key, &it}] = &it;
  }
  ASSERT_EQ(CheckRbTree(tree), "");
  for (int key = -1; key <= 2001; ++key) {
    // Lowest element with a key not below `key` (ties: lowest address).
    RbNode* got =
        tree.SearchNotBelow([key](const RbNode* n) { return key <= ItemOf(n)->key ? -1 : 1; });
    // The predicate above gives -1 for nodes whose key is at or above the probe and 1 otherwise.
    // Pairing the probe key with nullptr asks the map for the first item of that key, or of the
    // next key up.
    auto want = ref.lower_bound({key, nullptr});
    if (want == ref.end()) {
      EXPECT_EQ(got, nullptr) << key;
    } else {
      EXPECT_EQ(ItemOf(got), want->second) << key;
    }
    RbNode* exact = tree.Search([key](const RbNode* n) {
      int k = ItemOf(n)->key;
      return key < k ? -1 : key > k ? 1 : 0;
    });
    // Only presence is compared, because the test does not fix which of several equal-key items
    // Search returns.
    EXPECT_EQ(exact != nullptr, want != ref.end() && want->first.first == key) << key;
  }
  // Prev and Next walk the whole order both ways.
  for (auto it = ref.begin(); it != ref.end(); ++it) {
    // Each item's neighbours must be its map neighbours, with null before the first item and after
    // the last.
    RbNode* prev = tree.Prev(&it->second->link);
    RbNode* next = tree.Next(&it->second->link);
    if (it == ref.begin()) {
      EXPECT_EQ(prev, nullptr);
    } else {
      EXPECT_EQ(ItemOf(prev), std::prev(it)->second);
    }
    if (std::next(it) == ref.end()) {
      EXPECT_EQ(next, nullptr);
    } else {
      EXPECT_EQ(ItemOf(next), std::next(it)->second);
    }
  }
}

TEST(RbTree, ColourLivesInTheRightLink) {
  Item a{1, {}}, b{2, {}};
  Tree tree;
  tree.Init();
  tree.Insert(&a.link);
  tree.Insert(&b.link);
  // b is a red right child of the black root a.
  EXPECT_FALSE(a.link.red());
  EXPECT_EQ(a.link.right(), &b.link);
  // Bit 0 of right_red holds the colour: it is clear for black a and set for red b. Yet b.right()
  // is expected to equal nil, so right() has to drop that bit.
  EXPECT_EQ(a.link.right_red & 1, 0u);
  EXPECT_EQ(b.link.right_red & 1, 1u);
  EXPECT_EQ(b.link.right(), tree.nil());
}

}  // namespace
}  // namespace vellum::heap
