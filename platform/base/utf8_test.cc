#include "platform/base/utf8.h"

#include <gtest/gtest.h>

namespace vorlap {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

TEST(ValidUtf8Test, ReplacesEachInvalidByte) {
  const std::string r(kReplacement);
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\x86", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\x86"},  // é € 🚆
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},                          // cut short at the end
      {"\xE2\x82", r + r},                  // each byte of a cut-short sequence
      {"\xC0\xAF", r + r},                  // overlong "/"
      {"\xED\xA0\x80", r + r + r},          // surrogate U+D800
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80 x", r + r + " x"},         // stray continuation bytes
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToValidUtf8(c.in), c.want);
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want);
    EXPECT_TRUE(IsValidUtf8(ToValidUtf8(c.in)));
  }
}

}  // namespace
}  // namespace vorlap
