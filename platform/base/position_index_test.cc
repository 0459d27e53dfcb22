#include "platform/base/position_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/hash_mix.h"

namespace vorlap {
namespace {

// MurmurHash3's published fmix64 values (computed apart from this code).
TEST(HashMixTest, IsMurmurFinalizer) {
  const struct {
    uint64_t in, out;
  } cases[] = {
      {0, 0},
      {1, 0xb456bcfc34c2cb2cULL},
      {2, 0x3abf2a20650683e7ULL},
      {0xffffffffffffffffULL, 0x64b5720b4b825f21ULL},
      {0x9e3779b97f4a7c15ULL, 0x9ca066f1a4ab2eeaULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Mix64(c.in), c.out);
  }
}

// The caller's side of the index: keys in a vector, found by text.
struct Keys {
  std::vector<std::string> keys;
  PositionIndex index;
  uint64_t (*hash)(const std::string&);
  int rehashes = 0;

  void Add(std::string key) {
    keys.push_back(std::move(key));
    index.Insert(hash(keys.back()), static_cast<uint32_t>(keys.size() - 1), [&](uint32_t p) {
      ++rehashes;
      return hash(keys[p]);
    });
  }
  uint32_t Find(const std::string& key) const {
    return index.Find(hash(key), [&](uint32_t p) { return keys[p] == key; });
  }
};

std::string KeyText(int i) { return fmt::format("key{}", i); }

uint64_t GoodHash(const std::string& s) { return Mix64(std::hash<std::string>{}(s)); }
// Every key in one probe chain: lookups must still compare their way along.
uint64_t ConstantHash(const std::string&) { return 7; }
// Chains that wrap around the end of the table.
uint64_t HighSlotHash(const std::string& s) { return ~uint64_t{0} - (s.size() % 3); }

TEST(PositionIndexTest, FindsEveryKeyAcrossGrowthAndCollisions) {
  const struct {
    const char* name;
    uint64_t (*hash)(const std::string&);
  } cases[] = {{"mixed", GoodHash}, {"constant", ConstantHash}, {"wrapping", HighSlotHash}};
  const struct {
    PositionIndex::Fill fill;
    size_t quarters;  // the most it may be filled, in quarters
  } fills[] = {{PositionIndex::Fill::kHalf, 2}, {PositionIndex::Fill::kThreeQuarters, 3}};
  for (const auto& f : fills) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(f.quarters);
      Keys k{{}, PositionIndex(f.fill), c.hash};
      EXPECT_EQ(k.Find("absent"), PositionIndex::kNotFound);  // empty index
      for (int i = 0; i < 300; ++i) {
        k.Add(KeyText(i));
        ASSERT_LE(k.index.size() * 4, k.index.slot_count() * f.quarters) << i;
      }
      EXPECT_EQ(k.index.size(), 300u);
      for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(k.Find(KeyText(i)), static_cast<uint32_t>(i)) << i;
      }
      EXPECT_EQ(k.Find(KeyText(300)), PositionIndex::kNotFound);
      EXPECT_EQ(k.Find(""), PositionIndex::kNotFound);
      // The smallest power of two that is full enough.
      EXPECT_EQ(k.index.slot_count(), f.quarters == 2 ? 1024u : 512u);
    }
  }
}

TEST(PositionIndexTest, GrowsByRebuildingFromTheCallersHashes) {
  Keys k{{}, {}, GoodHash};
  for (int i = 0; i < 8; ++i) k.Add(KeyText(i));
  // 16 slots hold 8 positions without growing.
  EXPECT_EQ(k.index.slot_count(), 16u);
  EXPECT_EQ(k.rehashes, 0);
  k.Add(KeyText(8));
  // The ninth doubles the table: the eight already there were rehashed.
  EXPECT_EQ(k.index.slot_count(), 32u);
  EXPECT_EQ(k.rehashes, 8);
  EXPECT_EQ(k.Find(KeyText(8)), 8u);
  EXPECT_EQ(k.Find(KeyText(0)), 0u);
}

TEST(PositionIndexTest, RenumberFollowsMovedElementsAndClearForgets) {
  Keys k{{}, {}, GoodHash};
  for (const char* key : {"a", "b", "c", "d"}) k.Add(key);
  // The caller reverses its vector.
  std::reverse(k.keys.begin(), k.keys.end());
  k.index.Renumber([](uint32_t p) { return 3 - p; });
  EXPECT_EQ(k.Find("a"), 3u);
  EXPECT_EQ(k.Find("b"), 2u);
  EXPECT_EQ(k.Find("d"), 0u);
  k.index.Clear();
  EXPECT_EQ(k.index.size(), 0u);
  EXPECT_EQ(k.Find("a"), PositionIndex::kNotFound);
  k.keys.clear();
  k.Add("z");
  EXPECT_EQ(k.Find("z"), 0u);
}

}  // namespace
}  // namespace vorlap
