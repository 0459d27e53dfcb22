#include "platform/base/ascii.h"

#include <gtest/gtest.h>

namespace vorlap {
namespace {

TEST(AsciiTest, ChangesOnlyAsciiLetters) {
  // Bytes around the letter ranges, and UTF-8 whose bytes would turn into
  // other characters under a locale's tolower ("É" is C3 89, "ß" C3 9F).
  const std::string mixed = "@AZ[`az{09-_ \xC3\x89\xC3\x9F\xFF";
  EXPECT_EQ(AsciiStrToLower(mixed), "@az[`az{09-_ \xC3\x89\xC3\x9F\xFF");
  EXPECT_EQ(AsciiStrToUpper(mixed), "@AZ[`AZ{09-_ \xC3\x89\xC3\x9F\xFF");
  EXPECT_EQ(AsciiStrToLower(""), "");
}

TEST(AsciiTest, CaseBlindComparison) {
  const struct {
    std::string_view a, b;
    bool equal, starts;
  } cases[] = {
      {"Content-Type", "content-type", true, true},
      {"content-type", "CONTENT-TYPE", true, true},
      {"Content-Length", "content-type", false, false},
      {"gzip, deflate", "GZIP", false, true},
      {"gz", "gzip", false, false},
      {"", "", true, true},
      {"x", "", false, true},
      {"[", "{", false, false},  // '[' and '{' are 32 apart, but not letters
      {"\xC3\x89", "\xC3\xA9", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.a, c.b), c.equal);
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.b, c.a), c.equal);
    EXPECT_EQ(StartsWithIgnoreAsciiCase(c.a, c.b), c.starts);
  }
}

}  // namespace
TEST(AsciiTest, HexDigitValueOfEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = 10 + (b - 'a');
    if (b >= 'A' && b <= 'F') want = 10 + (b - 'A');
    EXPECT_EQ(HexDigitValue(c), want) << "byte " << b;
  }
}

}  // namespace vorlap
