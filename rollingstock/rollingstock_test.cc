#include "rollingstock/rollingstock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <vector>

namespace vorlap::rollingstock {
namespace {

// An environment the test changes between lookups; counts the reads.
struct FakeEnvironment {
  std::map<std::string, std::string> vars;
  std::atomic<int> reads{0};

  Cache::Environment Lookup() {
    return [this](const std::string& key) -> std::optional<std::string> {
      ++reads;
      auto it = vars.find(key);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(RollingStockTest, MissingIsNotFound) {
  FakeEnvironment env;
  Cache cache(env.Lookup());
  for (auto get : {&Cache::GetRollingStockNumber, &Cache::GetRollingStockRSUType}) {
    Result<std::string> got = (cache.*get)();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrNotFound));
    EXPECT_EQ(got.error().message(), "environment variable not found");
  }
}

TEST(RollingStockTest, ValuesAsTheyAreOrUpperCased) {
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
    FakeEnvironment env;
    env.vars = {{"KIVO_RSU_NR", c.env}, {"KIVO_RSU_TYPE", c.env}};
    Cache cache(env.Lookup());
    Result<std::string> number = cache.GetRollingStockNumber();
    Result<std::string> type = cache.GetRollingStockRSUType();
    ASSERT_TRUE(number && type);
    EXPECT_EQ(*number, c.number);
    EXPECT_EQ(*type, c.type);
  }
}

TEST(RollingStockTest, FoundOnceThenFixedMissingLookedUpAgain) {
  FakeEnvironment env;
  Cache cache(env.Lookup());
  EXPECT_FALSE(cache.GetRollingStockNumber());
  EXPECT_FALSE(cache.GetRollingStockNumber());
  EXPECT_EQ(env.reads, 2);  // a missing variable is read again
  env.vars["KIVO_RSU_NR"] = "4711";
  EXPECT_EQ(cache.GetRollingStockNumber().value_or("?"), "4711");
  env.vars["KIVO_RSU_NR"] = "999";
  EXPECT_EQ(cache.GetRollingStockNumber().value_or("?"), "4711");
  env.vars.erase("KIVO_RSU_NR");
  EXPECT_EQ(cache.GetRollingStockNumber().value_or("?"), "4711");
  EXPECT_EQ(env.reads, 3);
}

TEST(RollingStockTest, ConcurrentFirstLookupsAgree) {
  FakeEnvironment env;
  env.vars["KIVO_RSU_TYPE"] = "abc-1";
  Cache cache(env.Lookup());
  std::vector<std::future<Result<std::string>>> lookups;
  for (int i = 0; i < 8; ++i) {
    lookups.push_back(std::async(std::launch::async, [&cache] { return cache.GetRollingStockRSUType(); }));
  }
  for (auto& f : lookups) EXPECT_EQ(f.get().value_or("?"), "ABC-1");
  EXPECT_EQ(env.reads, 1);
}

// The only test of the process-wide cache, which lives as long as the
// process: the operations read the process environment through it.
TEST(RollingStockTest, ProcessWideOperationsReadTheProcessEnvironment) {
  ::unsetenv("KIVO_RSU_NR");
  ::unsetenv("KIVO_RSU_TYPE");
  Result<std::string> missing = GetRollingStockNumber();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_FALSE(GetRollingStockRSUType());
  ::setenv("KIVO_RSU_NR", "4711", 1);
  ::setenv("KIVO_RSU_TYPE", "abc-1", 1);
  EXPECT_EQ(GetRollingStockNumber().value_or("?"), "4711");
  EXPECT_EQ(GetRollingStockRSUType().value_or("?"), "ABC-1");
  ::setenv("KIVO_RSU_NR", "999", 1);
  EXPECT_EQ(GetRollingStockNumber().value_or("?"), "4711");
  ::unsetenv("KIVO_RSU_NR");
  ::unsetenv("KIVO_RSU_TYPE");
}

}  // namespace
}  // namespace vorlap::rollingstock
