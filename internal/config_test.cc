/*
 * Pins down what an empty configuration holds and which settings Validate accepts, down to the
 * exact error texts. The case table starts each case from Complete, a record that passes, and
 * applies one change, so an error can come only from that change. The test of the joined result
 * starts from NewConfig instead, where the scrape interval is still missing.
 */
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
  EXPECT_FALSE(c.DisableSelfMetrics) << "the service's own metrics are on by default";
}

// ScrapeInterval is left at zero, so three settings are bad at once. The messages follow the order
// of the checks in Validate, one per line, so moving a check there changes the expected text.
TEST(ConfigTest, ValidateReportsEveryBadSettingInOrder) {
  Config bad = NewConfig();
  bad.Service.Port = 70000;
  // 60 counts nanoseconds, which is under one millisecond, so the message gains the unit hint and
  // suggests 60s.
  bad.ReadInterval = Duration(60);
  const Error all = bad.Validate();
  EXPECT_EQ(all.message(),
            "service.port 70000 is outside 0..65535 (0 lets the system choose a port)\n"
            "scrape interval unspecified\n"
            "read_interval 60ns is below the minimum of 100ms; a YAML number without a unit counts nanoseconds: "
            "write 60s");
  // Joining must keep its parts recognisable: Is has to find this error although it is the second
  // of three.
  EXPECT_TRUE(all.Is(ErrScrapeIntervalUnspecified));
}

TEST(ConfigTest, ValidateCases) {
  using std::chrono::milliseconds;
  // The change is a plain function pointer, so the lambdas below cannot capture and work only on
  // the Config passed in.
  const struct {
    std::string name;
    void (*change)(Config&);
    std::string error;  // empty: valid
  } cases[] = {
      {"complete", [](Config&) {}, ""},
      {"port 0 lets the system choose", [](Config& c) { c.Service.Port = 0; }, ""},
      {"port 65535", [](Config& c) { c.Service.Port = 65535; }, ""},
      {"port 65536", [](Config& c) { c.Service.Port = 65536; },
       "service.port 65536 is outside 0..65535 (0 lets the system choose a port)"},
      {"port -1", [](Config& c) { c.Service.Port = -1; },
       "service.port -1 is outside 0..65535 (0 lets the system choose a port)"},
      {"no spool directory: the default is used", [](Config& c) { c.SpoolDirectory.clear(); }, ""},
      {"no scrape interval", [](Config& c) { c.ScrapeInterval = Duration::zero(); }, "scrape interval unspecified"},
      {"negative scrape interval", [](Config& c) { c.ScrapeInterval = Duration(-1); },
       "scrape_interval -1ns is not positive"},
      {"bare YAML number as scrape interval", [](Config& c) { c.ScrapeInterval = Duration(60); },
       "scrape_interval 60ns is below the minimum of 100ms; a YAML number without a unit counts nanoseconds: "
       "write 60s"},
      {"scrape interval 99ms", [](Config& c) { c.ScrapeInterval = milliseconds(99); },
       "scrape_interval 99ms is below the minimum of 100ms"},
      {"scrape interval 100ms", [](Config& c) { c.ScrapeInterval = milliseconds(100); }, ""},
      {"no read interval: the exporter's default", [](Config& c) { c.ReadInterval = Duration::zero(); }, ""},
      {"negative read interval: the exporter's default", [](Config& c) { c.ReadInterval = Duration(-1); }, ""},
      {"bare YAML number as read interval", [](Config& c) { c.ReadInterval = Duration(30); },
       "read_interval 30ns is below the minimum of 100ms; a YAML number without a unit counts nanoseconds: "
       "write 30s"},
      {"read interval 100ms", [](Config& c) { c.ReadInterval = milliseconds(100); }, ""},
      {"buffer order oldest_first", [](Config& c) { c.Buffer.Order = "oldest_first"; }, ""},
      {"buffer order live_first", [](Config& c) { c.Buffer.Order = "live_first"; }, ""},
      {"buffer order misspelt", [](Config& c) { c.Buffer.Order = "newest"; },
       "buffer.order \"newest\" is neither oldest_first nor live_first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's change cannot reach the next.
    Config config = Complete();
    c.change(config);
    const Error err = config.Validate();
    EXPECT_EQ(err.message(), c.error);
    // An error with an empty text would pass the check above, so the truth value is compared too.
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty());
  }
}

}  // namespace
}  // namespace vorlap::internal
