// The configuration the package installs as /etc/kivo/vorlap.yml loads with
// the service's own loader, passes validation and holds the documented values.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/loader.h"
#include "internal/config.h"

namespace vorlap {
namespace {

using namespace std::chrono_literals;

TEST(ExampleConfigTest, LoadsCompleteWithDocumentedValues) {
  internal::Config cfg = internal::NewConfig();
  // A prefix no variable of the test environment carries, so only the file counts.
  std::vector<std::string> unknown_keys;
  ASSERT_FALSE(config::LoadInto(cfg, "vorlap_example_config_test", VORLAP_PACKAGING_DIR "/vorlap.yml", std::nullopt,
                                &unknown_keys));
  EXPECT_FALSE(cfg.Validate()) << cfg.Validate().message();
  EXPECT_TRUE(unknown_keys.empty()) << "keys that are not settings: " << unknown_keys.front();

  EXPECT_EQ(cfg.Service.Port, 8080);
  EXPECT_EQ(cfg.OTelEndpoint, "http://127.0.0.1:4317");
  EXPECT_EQ(cfg.SpoolDirectory, "/var/lib/check_mk_agent/spool");
  EXPECT_EQ(cfg.ReadInterval, 60s);
  EXPECT_EQ(cfg.ScrapeInterval, 60s);
  EXPECT_EQ(cfg.Buffer.Directory, "/var/lib/vorlap/buffer");
  EXPECT_EQ(cfg.Buffer.MaxSizeInMB, 256);
  EXPECT_EQ(cfg.Buffer.MaxAge, 24h);
  EXPECT_EQ(cfg.Logging.StdoutLevel, "warning");
  EXPECT_FALSE(cfg.Logging.DisableStdout);
  EXPECT_EQ(cfg.Logging.StdoutFormatter, "text");
  ASSERT_EQ(cfg.Logging.LogFiles.size(), 1u);
  EXPECT_EQ(cfg.Logging.LogFiles[0].Filename, "/var/log/vorlap/vorlap.log");
  EXPECT_EQ(cfg.Logging.LogFiles[0].LevelFilter, std::optional<std::string>("info"));
  EXPECT_EQ(cfg.Logging.LogFiles[0].SizeLimit, std::optional<int64_t>(5));
}

}  // namespace
}  // namespace vorlap
