#include "platform/otel/attribute_set.h"

#include <gtest/gtest.h>

#include <unordered_set>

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

}  // namespace
}  // namespace vorlap::otel
