#include "internal/config.h"

#include <gtest/gtest.h>

namespace vorlap::internal {
namespace {

Config Complete() {
  Config c = NewConfig();
  c.Service.Port = 8080;
  c.SpoolDirectory = "/spool";
  c.ReadInterval = std::chrono::seconds(10);
  c.ScrapeInterval = std::chrono::seconds(30);
  return c;
}

TEST(ConfigTest, NewConfigIsEmpty) {
  const Config c = NewConfig();
  EXPECT_EQ(c.Service.Port, 0);
  EXPECT_EQ(c.OTelEndpoint, "");
  EXPECT_EQ(c.SpoolDirectory, "");
  EXPECT_EQ(c.ReadInterval.count(), 0);
  EXPECT_EQ(c.ScrapeInterval.count(), 0);
  EXPECT_EQ(c.Logging.StdoutLevel, "");
  EXPECT_FALSE(c.Logging.DisableStdout);
  EXPECT_EQ(c.Logging.StdoutFormatter, "");
  EXPECT_TRUE(c.Logging.LogFiles.empty());
}

TEST(ConfigTest, ValidateReportsEveryMissingSettingInOrder) {
  const Error all = NewConfig().Validate();
  EXPECT_EQ(all.message(),
            "service server port unspecified\n"
            "spool directory unspecified\n"
            "read interval unspecified\n"
            "scrape interval unspecified");
  for (const Error* e : {&ErrServicePortUnspecified, &ErrSpoolDirectoryUnspecified, &ErrReadIntervalUnspecified,
                         &ErrScrapeIntervalUnspecified}) {
    EXPECT_TRUE(all.Is(*e)) << e->message();
  }

  Config no_scrape = Complete();
  no_scrape.ScrapeInterval = Duration::zero();
  const Error one = no_scrape.Validate();
  EXPECT_EQ(one.message(), "scrape interval unspecified");
  EXPECT_TRUE(one.Is(ErrScrapeIntervalUnspecified));
  EXPECT_FALSE(one.Is(ErrServicePortUnspecified));
}

TEST(ConfigTest, ValidateComparesWithZeroOnly) {
  EXPECT_FALSE(Complete().Validate());
  Config negative = Complete();
  negative.Service.Port = -1;
  negative.ReadInterval = Duration(-1);
  negative.ScrapeInterval = Duration(-1);
  EXPECT_FALSE(negative.Validate());
}

}  // namespace
}  // namespace vorlap::internal
