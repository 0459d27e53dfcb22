#include "cmd/vorlap/startup_pages.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/errno_text.h"

namespace vorlap {
namespace {

// Set at start-up, in the program's writable data: must survive.
std::string* const kStartupText = new std::string(ErrnoMessage("before", 2));
int counter = 41;

TEST(StartupPagesTest, CodeAndDataStayUsableAfterTheRelease) {
  const std::string before = ErrnoMessage("open", 13);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Result<size_t> released = ReleaseStartupCodePages();
    ASSERT_TRUE(released.ok()) << released.error().message();
    // This test program's own code is more than a page.
    EXPECT_GT(*released, 0u);
    // Code runs again from the page cache; written data is untouched.
    EXPECT_EQ(ErrnoMessage("open", 13), before);
    EXPECT_EQ(*kStartupText, ErrnoMessage("before", 2));
    ++counter;
  }
  EXPECT_EQ(counter, 43);
}

}  // namespace
}  // namespace vorlap
