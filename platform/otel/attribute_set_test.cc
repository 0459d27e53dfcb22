#include "platform/otel/attribute_set.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vorlap::otel {
namespace {

TEST(AttributeSetTest, EqualRegardlessOfOrder) {
  AttributeSet a{{"trein", "4711"}, {"type", "gauge"}, {"destination", "legacy"}};
  AttributeSet b{{"destination", "legacy"}, {"trein", "4711"}, {"type", "gauge"}};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].key, "destination");
  EXPECT_EQ(a[2].key, "type");
  EXPECT_EQ(a[2].value, "gauge");
}

TEST(AttributeSetTest, LastValueOfARepeatedKeyWins) {
  AttributeSet a{{"k", "first"}, {"j", "x"}, {"k", "second"}};
  ASSERT_EQ(a.size(), 2u);
  std::string_view v;
  ASSERT_TRUE(a.Find("k", &v));
  EXPECT_EQ(v, "second");
  EXPECT_FALSE(a.Find("missing", nullptr));
}

TEST(AttributeSetTest, DistinguishesSetsWithTheSameConcatenatedText) {
  const std::vector<std::pair<AttributeSet, AttributeSet>> cases = {
      {AttributeSet{{"ab", "c"}}, AttributeSet{{"a", "bc"}}},
      {AttributeSet{{"k", "v"}}, AttributeSet{{"k", "w"}}},
      {AttributeSet{{"k", ""}}, AttributeSet{}},
      {AttributeSet{{"a", "1"}, {"b", "2"}}, AttributeSet{{"a", "1"}}},
  };
  for (const auto& [x, y] : cases) {
    EXPECT_FALSE(x == y);
  }
  EXPECT_EQ(AttributeSet{}, AttributeSet(std::span<const Attribute>{}));
}

TEST(AttributeSetTest, WorksAsAHashKey) {
  std::unordered_set<AttributeSet, AttributeSetHash> sets;
  sets.insert(AttributeSet{{"a", "1"}, {"b", "2"}});
  sets.insert(AttributeSet{{"b", "2"}, {"a", "1"}});
  sets.insert(AttributeSet{{"a", "1"}});
  EXPECT_EQ(sets.size(), 2u);
}

// A set with an open attribute is equal to, and hashes like, the plain set
// of the same pairs; changing its open value never changes a copy.
TEST(AttributeSetTest, OpenValueSetsAreOrdinarySets) {
  const AttributeSet base{{"k", "x"}, {"v", ""}, {"a", "1"}};
  AttributeSet open = AttributeSet::WithOpenValue(base, "v", "12.5");
  const AttributeSet plain{{"a", "1"}, {"k", "x"}, {"v", "12.5"}};
  EXPECT_EQ(open, plain);
  EXPECT_EQ(plain, open);
  EXPECT_EQ(open.hash(), plain.hash());
  EXPECT_EQ(open.size(), 3u);

  const AttributeSet copy = open;
  ASSERT_TRUE(open.SetOpenValue("a much longer value than the inline buffer holds"));
  std::string_view value;
  ASSERT_TRUE(copy.Find("v", &value));
  EXPECT_EQ(value, "12.5");
  EXPECT_EQ(copy, plain);
  ASSERT_TRUE(open.Find("v", &value));
  EXPECT_EQ(value, "a much longer value than the inline buffer holds");
  EXPECT_EQ(open, (AttributeSet{{"a", "1"}, {"k", "x"}, {"v", "a much longer value than the inline buffer holds"}}));
  EXPECT_NE(open.hash(), copy.hash());

  // Alone, in place; the key that was not in the base is added.
  ASSERT_TRUE(open.SetOpenValue("7"));
  EXPECT_EQ(open, (AttributeSet{{"a", "1"}, {"k", "x"}, {"v", "7"}}));
  EXPECT_FALSE(AttributeSet(plain).SetOpenValue("9"));
  EXPECT_EQ(AttributeSet::WithOpenValue(base, "z", "new"),
            (AttributeSet{{"a", "1"}, {"k", "x"}, {"v", ""}, {"z", "new"}}));
}

TEST(AttributeSetTest, OpenValueIsTheOpenAttributesValue) {
  const AttributeSet base{{"k", "x"}, {"v", ""}, {"a", "1"}};
  AttributeSet open = AttributeSet::WithOpenValue(base, "v", "12.5");
  EXPECT_EQ(open.OpenValue(), "12.5");
  const AttributeSet copy = open;
  ASSERT_TRUE(open.SetOpenValue("a much longer value than the inline buffer holds"));
  EXPECT_EQ(open.OpenValue(), "a much longer value than the inline buffer holds");
  EXPECT_EQ(copy.OpenValue(), "12.5");
  EXPECT_EQ(base.OpenValue(), "") << "a plain set has none";
  EXPECT_EQ(AttributeSet().OpenValue(), "");
  EXPECT_EQ(AttributeSet::WithOpenValue(base, "z", "new").OpenValue(), "") << "a key not in the base: a plain set";
}

// An open set whose value is rewritten alone through lengths around its
// room's sizes (grown, shrunk, empty, past 64 KiB and back) always equals the
// plain set of the same pairs, and hashes alike.
TEST(AttributeSetTest, OpenValuesOfEveryLengthMatchPlainSets) {
  const AttributeSet base{{"k", "x"}, {"v", ""}};
  const size_t lengths[] = {0, 1, 8, 9, 16, 17, 24, 25, 7, 4072, 4073, 3, 65534, 65535, 70000, 0, 65535, 16, 17, 16};
  AttributeSet open = AttributeSet::WithOpenValue(base, "v", "");
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    const std::string value(n, static_cast<char>('a' + n % 26));
    ASSERT_TRUE(open.SetOpenValue(value));
    const AttributeSet plain{{"k", "x"}, {"v", value}};
    EXPECT_EQ(open, plain);
    EXPECT_EQ(open.hash(), plain.hash());
    EXPECT_EQ(open.OpenValue(), value);
    const AttributeSet fresh = AttributeSet::WithOpenValue(base, "v", value);
    EXPECT_EQ(fresh, open);
    EXPECT_EQ(fresh.OpenValue(), value);
  }
}

// A key past the 255th in key order cannot be open: the set is a plain one
// with the value in place.
TEST(AttributeSetTest, KeysPastTheOpenIndexRangeGivePlainSets) {
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back(fmt::format("k{:03}", i));
  std::vector<Attribute> pairs;
  for (const std::string& k : keys) pairs.push_back({k, ""});
  const AttributeSet base{std::span<const Attribute>(pairs)};
  for (const int i : {0, 254, 255, 299}) {
    SCOPED_TRACE(i);
    const AttributeSet set = AttributeSet::WithOpenValue(base, keys[i], "v");
    std::vector<Attribute> expected = pairs;
    expected[i].value = "v";
    EXPECT_EQ(set, AttributeSet{std::span<const Attribute>(expected)});
    EXPECT_EQ(set.size(), 300u);
    EXPECT_EQ(set.OpenValue(), i < 255 ? "v" : "");
  }
}

// Sets share their blocks by a count kept in the block: a base outlives the
// set it was given as while any open set made from it lives, a copy keeps
// its values after the original goes or changes, and copies taken and
// dropped on other threads leave every set intact, as do sets made and
// dropped there meanwhile, with short values (pooled blocks) and longer ones
// (the sanitizer builds check the count itself).
TEST(AttributeSetTest, SharedBlocksLiveAsLongAsTheirLastHolder) {
  std::vector<AttributeSet> sets;
  const AttributeSet other_base{{"k", "y"}, {"v", ""}};
  {
    const AttributeSet base{{"k", "x"}, {"v", ""}};
    for (int i = 0; i < 100; ++i) sets.push_back(AttributeSet::WithOpenValue(base, "v", std::to_string(i)));
  }
  std::vector<AttributeSet> copies = sets;
  for (size_t i = 0; i < sets.size(); i += 2) sets[i] = AttributeSet();
  for (size_t i = 1; i < sets.size(); i += 2) ASSERT_TRUE(sets[i].SetOpenValue("changed"));

  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&copies, &other_base] {
      for (int round = 0; round < 200; ++round) {
        std::vector<AttributeSet> made;
        for (const char* value : {"1", "12345678", "123456789", "1"}) {
          made.push_back(AttributeSet::WithOpenValue(other_base, "v", value));
          ASSERT_EQ(made.back(), (AttributeSet{{"k", "y"}, {"v", value}}));
        }
        std::vector<AttributeSet> mine = copies;
        AttributeSet moved = std::move(mine.back());
        mine.back() = moved;
        mine.front() = mine.front();  // self-assignment keeps the set
        ASSERT_EQ(mine.front(), copies.front());
      }
    });
  }
  for (auto& t : threads) t.join();

  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(i);
    std::string_view k, v;
    ASSERT_TRUE(copies[i].Find("k", &k));
    ASSERT_TRUE(copies[i].Find("v", &v));
    EXPECT_EQ(k, "x");
    EXPECT_EQ(v, std::to_string(i));
    EXPECT_EQ(copies[i], (AttributeSet{{"k", "x"}, {"v", std::to_string(i)}}));
    if (i % 2 == 1) {
      EXPECT_EQ(sets[i], (AttributeSet{{"k", "x"}, {"v", "changed"}}));
    }
  }
}

}  // namespace
}  // namespace vorlap::otel
