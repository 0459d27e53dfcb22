#include "rollingstock/rollingstock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <vector>

namespace vorlap::rollingstock {
namespace {

class RollingStockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KIVO_RSU_NR");
    ::unsetenv("KIVO_RSU_TYPE");
    ResetCacheForTesting();
  }
};

TEST_F(RollingStockTest, MissingIsNotFound) {
  for (auto get : {GetRollingStockNumber, GetRollingStockRSUType}) {
    Result<std::string> got = get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrNotFound));
    EXPECT_EQ(got.error().message(), "environment variable not found");
  }
}

TEST_F(RollingStockTest, ValuesAsTheyAreOrUpperCased) {
  const struct {
    std::string env;
    std::string number;  // what GetRollingStockNumber returns
    std::string type;    // what GetRollingStockRSUType returns
  } cases[] = {
      {"", "", ""},  // present but empty: no error
      {" 4711 ", " 4711 ", " 4711 "},
      {"abc-1", "abc-1", "ABC-1"},
      // é -> É, μ -> Μ; ß has no simple upper-case form; a byte that is not
      // UTF-8 (\xff) is kept.
      {"\xc3\xa9\xce\xbc\xc3\x9f\xff", "\xc3\xa9\xce\xbc\xc3\x9f\xff", "\xc3\x89\xce\x9c\xc3\x9f\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    ResetCacheForTesting();
    ::setenv("KIVO_RSU_NR", c.env.c_str(), 1);
    ::setenv("KIVO_RSU_TYPE", c.env.c_str(), 1);
    Result<std::string> number = GetRollingStockNumber();
    Result<std::string> type = GetRollingStockRSUType();
    ASSERT_TRUE(number && type);
    EXPECT_EQ(*number, c.number);
    EXPECT_EQ(*type, c.type);
  }
}

TEST_F(RollingStockTest, FoundOnceThenFixedMissingLookedUpAgain) {
  EXPECT_FALSE(GetRollingStockNumber());
  ::setenv("KIVO_RSU_NR", "4711", 1);
  EXPECT_EQ(GetRollingStockNumber().value_or("?"), "4711");
  ::setenv("KIVO_RSU_NR", "999", 1);
  EXPECT_EQ(GetRollingStockNumber().value_or("?"), "4711");
  ::unsetenv("KIVO_RSU_NR");
  EXPECT_EQ(GetRollingStockNumber().value_or("?"), "4711");
}

TEST_F(RollingStockTest, ConcurrentFirstLookupsAgree) {
  ::setenv("KIVO_RSU_TYPE", "abc-1", 1);
  std::vector<std::future<Result<std::string>>> lookups;
  for (int i = 0; i < 8; ++i) lookups.push_back(std::async(std::launch::async, GetRollingStockRSUType));
  for (auto& f : lookups) EXPECT_EQ(f.get().value_or("?"), "ABC-1");
}

}  // namespace
}  // namespace vorlap::rollingstock
