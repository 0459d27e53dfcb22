#include "platform/otel/point_table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vorlap::otel::internal {
namespace {

AttributeSet Set(int i) {
  const std::string v = fmt::format("v{}", i);
  return AttributeSet{{"k", v}};
}

// What ForEach reports, as value -> attribute text.
std::map<int64_t, std::string> Contents(const PointTable& t) {
  std::map<int64_t, std::string> out;
  t.ForEach([&](const PointNode& n) {
    std::string_view v;
    EXPECT_TRUE(n.attributes.Find("k", &v));
    EXPECT_TRUE(out.emplace(n.i(), std::string(v)).second) << "a point reported twice";
  });
  return out;
}

TEST(PointTableTest, FindsAndErasesAcrossGrowthAndShifts) {
  // Sizes around the single-point form and the first table, and one large
  // enough that erasing every other point shifts runs of colliding slots.
  for (const int n : {1, 2, 3, 5, 1000}) {
    SCOPED_TRACE(n);
    PointTable t;
    for (int i = 0; i < n; ++i) t.FindOrAdd(Set(i)).Set(ValueType::kInt64, 0, i);
    ASSERT_EQ(t.size(), static_cast<size_t>(n));
    // Asking again finds the same node and adds nothing.
    EXPECT_EQ(&t.FindOrAdd(Set(0)), t.Find(Set(0)));
    EXPECT_EQ(t.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; i += 2) t.Erase(t.Find(Set(i)));
    std::map<int64_t, std::string> want;
    for (int i = 1; i < n; i += 2) want[i] = fmt::format("v{}", i);
    EXPECT_EQ(Contents(t), want);
    EXPECT_EQ(t.size(), want.size());
    for (int i = 0; i < n; ++i) {
      const PointNode* p = t.Find(Set(i));
      if (i % 2 == 0) {
        EXPECT_EQ(p, nullptr) << i;
      } else {
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(p->i(), i);
      }
    }
    EXPECT_EQ(t.Find(Set(n)), nullptr);
  }
}

TEST(PointTableTest, RelinkRekeysInPlaceOrJoinsAnExistingPoint) {
  const AttributeSet base{{"field", "a"}, {"k", "x"}};
  PointTable t;
  PointNode& first = t.FindOrAdd(AttributeSet::WithOpenValue(base, "field", "a"));
  first.Set(ValueType::kDouble, 1.5, 0);
  t.FindOrAdd(AttributeSet::WithOpenValue(base, "field", "b")).Set(ValueType::kDouble, 2.5, 0);

  // To a free key: the same node, found under its new attributes only.
  t.Unlink(&first);
  ASSERT_TRUE(first.attributes.SetOpenValue("c"));
  EXPECT_EQ(t.Relink(&first), &first);
  EXPECT_EQ(t.Find(AttributeSet{{"field", "c"}, {"k", "x"}}), &first);
  EXPECT_EQ(t.Find(AttributeSet{{"field", "a"}, {"k", "x"}}), nullptr);
  EXPECT_EQ(t.size(), 2u);

  // To a key another point has: that point is returned, the moved one is gone.
  PointNode* moved = t.Find(AttributeSet{{"field", "c"}, {"k", "x"}});
  t.Unlink(moved);
  ASSERT_TRUE(moved->attributes.SetOpenValue("b"));
  PointNode* kept = t.Relink(moved);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->d(), 2.5);
  EXPECT_EQ(t.size(), 1u);
}

TEST(PointTableTest, ALonePointRekeyedManyTimesIsFoundAndJoinedAfterwards) {
  // A lone point re-keyed again and again (its tag left to be worked out),
  // then the table grows past it: lookups, joins and erasure still find it
  // under its latest attributes only.
  const AttributeSet base{{"field", "a"}, {"k", "x"}};
  for (const bool then_grow : {false, true}) {
    SCOPED_TRACE(then_grow);
    PointTable t;
    PointNode* lone = &t.FindOrAdd(AttributeSet::WithOpenValue(base, "field", "v0"));
    for (int i = 1; i <= 20; ++i) {
      if (i % 2 == 0) {
        ASSERT_EQ(t.Rekey(lone, fmt::format("v{}", i)), lone);
        continue;
      }
      t.Unlink(lone);
      ASSERT_TRUE(lone->attributes.SetOpenValue(fmt::format("v{}", i)));
      ASSERT_EQ(t.Relink(lone), lone);
    }
    lone->Set(ValueType::kInt64, 0, 20);
    EXPECT_EQ(t.Find(AttributeSet{{"field", "v20"}, {"k", "x"}}), lone);
    EXPECT_EQ(t.Find(AttributeSet{{"field", "v19"}, {"k", "x"}}), nullptr);
    EXPECT_EQ(&t.FindOrAdd(AttributeSet::WithOpenValue(base, "field", "v20")), lone);
    if (then_grow) {
      for (int i = 100; i < 110; ++i) t.FindOrAdd(AttributeSet::WithOpenValue(base, "field", fmt::format("v{}", i)));
      EXPECT_EQ(t.Find(AttributeSet{{"field", "v20"}, {"k", "x"}}), lone);
      // Another point moved onto the lone one's key joins it.
      PointNode* other = t.Find(AttributeSet{{"field", "v100"}, {"k", "x"}});
      EXPECT_EQ(t.Rekey(other, "v20"), lone);
      EXPECT_EQ(t.size(), 10u);
      // One moved to a free key stays itself and is found there only.
      PointNode* next = t.Find(AttributeSet{{"field", "v101"}, {"k", "x"}});
      EXPECT_EQ(t.Rekey(next, "v200"), next);
      EXPECT_EQ(t.Find(AttributeSet{{"field", "v200"}, {"k", "x"}}), next);
      EXPECT_EQ(t.Find(AttributeSet{{"field", "v101"}, {"k", "x"}}), nullptr);
      EXPECT_EQ(t.size(), 10u);
    }
    t.Erase(lone);
    EXPECT_EQ(t.Find(AttributeSet{{"field", "v20"}, {"k", "x"}}), nullptr);
  }
}

}  // namespace
}  // namespace vorlap::otel::internal
