/*
 * Pins the exact wording of system error texts and the lower-casing rule applied to them in
 * clauses.
 */
#include "platform/base/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vorlap {
namespace {

TEST(ErrnoTextTest, Texts) {
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrnoClause(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoClause(EACCES), "permission denied");
  EXPECT_EQ(ErrnoMessage("open /x", EISDIR), "open /x: Is a directory");
  // A number the C library does not know must still give a text that carries the number.
  EXPECT_EQ(ErrnoText(100000), "Unknown error 100000");
}

// "X" has no second letter to mark it as an acronym, so it is lowered.
TEST(ErrnoTextTest, LowerFirstLetterKeepsAcronyms) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Address already in use", "address already in use"},
      {"RPC struct is bad", "RPC struct is bad"},
      {"X", "x"},
      {"already lower", "already lower"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LowerFirstLetter(c.in), c.want);
  }
}

}  // namespace
}  // namespace vorlap
