#include "platform/base/text_arena.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorlap {
namespace {

// Every view keeps its address and content while many more texts (small,
// empty and larger than a quarter block, mixed) are added after it.
TEST(TextArenaTest, ViewsStayValidAndDistinct) {
  TextArena arena;
  std::vector<std::pair<std::string, std::string_view>> kept;
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    switch (i % 4) {
      case 0: text = "app" + std::to_string(i) + "_series"; break;
      case 1: text = ""; break;
      case 2: text = std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)); break;
      default:
        text = i % 400 == 3 ? std::string(TextArena::kBlockSize / 4 + 1 + static_cast<size_t>(i), 'L') : "x";
        break;
    }
    const std::string_view view = arena.Add(text);
    ASSERT_EQ(view, text);
    if (!text.empty()) {
      EXPECT_NE(view.data(), text.data());  // a copy, not the caller's bytes
    }
    kept.emplace_back(std::move(text), view);
  }
  size_t bytes = 0;
  for (size_t k = 0; k < kept.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(kept[k].second, kept[k].first);
    bytes += kept[k].first.size();
  }
  EXPECT_EQ(arena.bytes(), bytes);
  // Texts overlap nowhere: each view's bytes lie outside every other's.
  for (size_t k = 1; k < kept.size(); ++k) {
    const std::string_view a = kept[k - 1].second;
    const std::string_view b = kept[k].second;
    if (a.empty() || b.empty()) continue;
    SCOPED_TRACE(k);
    EXPECT_TRUE(a.data() + a.size() <= b.data() || b.data() + b.size() <= a.data());
  }
}

// Small texts share blocks; a large text between them does not end the
// shared block it interrupts.
TEST(TextArenaTest, SmallTextsShareBlocks) {
  TextArena arena;
  const std::string small(100, 's');
  const std::string_view first = arena.Add(small);
  const std::string_view large = arena.Add(std::string(TextArena::kBlockSize, 'L'));
  const std::string_view second = arena.Add(small);
  EXPECT_EQ(large.size(), TextArena::kBlockSize);
  EXPECT_EQ(second.data(), first.data() + small.size());  // same block, right after the first
  EXPECT_EQ(arena.block_count(), 2u);
  // 16 KiB of 100-byte texts fill 163 per block: 1,000 of them need 7 shared blocks.
  TextArena many;
  for (int i = 0; i < 1000; ++i) (void)many.Add(small);
  EXPECT_EQ(many.block_count(), 7u);
  EXPECT_EQ(many.bytes(), 100'000u);
}

TEST(TextArenaTest, EmptyTextTakesNothing) {
  TextArena arena;
  EXPECT_TRUE(arena.Add("").empty());
  EXPECT_EQ(arena.block_count(), 0u);
  EXPECT_EQ(arena.bytes(), 0u);
}

}  // namespace
}  // namespace vorlap
