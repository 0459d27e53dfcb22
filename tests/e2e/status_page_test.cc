// The status page in a real browser: the built vorlap binary runs on a spool
// directory with a good file, a stale file, a file with rejected lines and a
// file with a hostile name; headless Chromium loads /status, and the test
// reads the DOM the browser built (--dump-dom) and saves a screenshot
// (--screenshot) beside the test binary as an artifact.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/test_client.h"
#include "tests/e2e/service_fixture.h"
#include "tests/e2e/subprocess.h"
#include "tests/e2e/test_tool.h"

namespace vorlap::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr seconds kLimit{60};  // a cold browser start on a loaded machine takes seconds
constexpr const char* kChromium = "/usr/bin/chromium";

// Not a valid file name with "/" in it, so the closing tag is left out; the
// image would run its handler if the name were taken as markup.
const std::string kHostile = "<script>alert(1)<script><img src=x onerror=alert(2)>.txt";

class StatusPageBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VORLAP_REQUIRE_TEST_TOOL(kChromium, "chromium");
    fs::create_directories(spool_);
  }

  void Write(const std::string& name, std::string_view text) { WriteSpoolFile(spool_, name, text); }

  // Runs headless Chromium with `args` on `url`; its standard output.
  std::string Browser(std::vector<std::string> args, const std::string& url) {
    const fs::path profile = dir_ / fmt::format("profile{}", ++browsers_);
    fs::create_directories(profile);
    std::vector<std::string> all = {"--headless",
                                    "--no-sandbox",
                                    "--disable-gpu",
                                    "--disable-quic",
                                    "--no-first-run",
                                    "--disable-background-networking",
                                    "--disable-component-update",
                                    "--disable-sync",
                                    "--user-data-dir=" + profile.string()};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(url);
    auto p = Subprocess::Start(kChromium, all, {"HOME=" + dir_.path().string(), "PATH=/usr/bin:/bin"});
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return "";
    EXPECT_EQ((*p)->Wait(kLimit), 0) << (*p)->Stderr();
    return (*p)->Stdout();
  }

  TempDir dir_{"status_page"};
  const fs::path spool_ = dir_ / "spool";
  int browsers_ = 0;
};

TEST_F(StatusPageBrowserTest, ShowsStaleFilesFirstAndHostileNamesAsText) {
  constexpr std::string_view kHeader = "<<<qv_generic_metrics>>>\n";
  Write("good.txt", std::string(kHeader) + "app gauge:ms latency 12.5\n");
  Write("rejects.txt",
        std::string(kHeader) + "web gauge:ms latency 3\nweb gauge:ms broken not-a-number\nweb nonsense\n");
  Write("stale.txt", std::string(kHeader) + "old gauge:ms latency 1\n");
  Write(kHostile, std::string(kHeader) + "evil gauge:ms latency 1\n");
  // Not modified for two hours: beyond the page's default of one hour.
  fs::last_write_time(spool_ / "stale.txt", fs::file_time_type::clock::now() - std::chrono::hours(2));

  const std::string config = dir_.WriteFile(
      "vorlap.yml",
      fmt::format("otel_endpoint: http://127.0.0.1:1\nspool_directory: {}\nscrape_interval: 200ms\nread_interval: 1s\n"
                  "service: {{port: 0}}\nlogging: {{stdout_level: info}}\n",
                  spool_.string()));
  auto service = StartService(VORLAP_BINARY, config, {}, "Started vorlap:", kLimit);
  ASSERT_TRUE(service) << service.error().message();
  const Result<uint16_t> listening = ServicePort(**service, kLimit);
  ASSERT_TRUE(listening.ok()) << listening.error().message();
  const uint16_t port = *listening;

  // Until a scan has listed every file.
  bool scanned = false;
  for (auto until = std::chrono::steady_clock::now() + kLimit; std::chrono::steady_clock::now() < until;) {
    auto res = http::testing::Do(port, "GET", "/statusz");
    if (res && res->body.find("\"name\":\"stale.txt\"") != std::string::npos) {
      scanned = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(scanned);

  const std::string url = fmt::format("http://127.0.0.1:{}/status", port);
  const std::string dom = Browser({"--dump-dom"}, url);
  ASSERT_NE(dom.find("id=\"files-table\""), std::string::npos) << dom;

  // The rows as the browser built them, in order: name cell and row class.
  std::vector<std::pair<std::string, std::string>> rows;
  const std::regex row(R"re(<tr class="([^"]*)"><td class="name">([^<]*)</td>)re");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row); it != std::sregex_iterator(); ++it) {
    rows.emplace_back((*it)[2].str(), (*it)[1].str());
  }
  ASSERT_EQ(rows.size(), 4u) << dom;
  // The stale file first and marked; the others in name order (the hostile
  // name starts with "<").
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"stale.txt", "file stale"}));
  EXPECT_EQ(rows[1].first, "&lt;script&gt;alert(1)&lt;script&gt;&lt;img src=x onerror=alert(2)&gt;.txt");
  EXPECT_EQ(rows[1].second, "file");
  EXPECT_EQ(rows[2], (std::pair<std::string, std::string>{"good.txt", "file"}));
  EXPECT_EQ(rows[3], (std::pair<std::string, std::string>{"rejects.txt", "file rejected"}));
  EXPECT_NE(dom.find("<td class=\"n acc\">1</td><td class=\"n rej\">2</td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("1 stale</span>"), std::string::npos);
  // The name stayed text: the browser made no element of it.
  EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
  EXPECT_NE(dom.find("vehicle <span id=\"vehicle\">4711</span> (ABC-1)"), std::string::npos);
  EXPECT_NE(dom.find("http://127.0.0.1:1"), std::string::npos) << "the collector";

  // The screenshot, for people to look at.
  const fs::path artifacts = VORLAP_ARTIFACT_DIR;
  fs::create_directories(artifacts);
  const fs::path shot = artifacts / "status_page.png";
  fs::remove(shot);
  Browser({"--screenshot=" + shot.string(), "--window-size=1100,800", "--hide-scrollbars"}, url);
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 10'000u);

  // "/" points to the page.
  auto root = http::testing::Do(port, "GET", "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 302);
  EXPECT_EQ(root->Get("Location"), "/status");

  (*service)->Signal(SIGTERM);
  EXPECT_EQ((*service)->Wait(kLimit), 0);
}

// Control bytes of a file name (a terminal escape, 0x01) reach the page only
// as visible escapes, never raw.
TEST_F(StatusPageBrowserTest, ControlBytesOfFileNamesAreShownEscaped) {
  Write("esc\x1b[31mred\x01.txt", "<<<qv_generic_metrics>>>\napp gauge:ms latency 1\n");
  const std::string config = dir_.WriteFile(
      "vorlap.yml", fmt::format("otel_endpoint: http://127.0.0.1:1\nspool_directory: {}\nscrape_interval: 200ms\n"
                                "service: {{port: 0}}\nlogging: {{stdout_level: info}}\n",
                                spool_.string()));
  auto service = StartService(VORLAP_BINARY, config, {}, "Started vorlap:", kLimit);
  ASSERT_TRUE(service) << service.error().message();
  const Result<uint16_t> listening = ServicePort(**service, kLimit);
  ASSERT_TRUE(listening.ok()) << listening.error().message();
  const uint16_t port = *listening;
  bool scanned = false;
  for (auto until = std::chrono::steady_clock::now() + kLimit; !scanned && std::chrono::steady_clock::now() < until;) {
    auto res = http::testing::Do(port, "GET", "/statusz");
    scanned = res && res->body.find("red\\u0001.txt") != std::string::npos;
    if (!scanned) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(scanned);
  auto page = http::testing::Do(port, "GET", "/status");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find('\x1b'), std::string::npos);
  EXPECT_EQ(page->body.find('\x01'), std::string::npos);
  EXPECT_NE(page->body.find("esc\\x1b[31mred\\x01.txt"), std::string::npos);
  (*service)->Signal(SIGTERM);
  EXPECT_EQ((*service)->Wait(kLimit), 0);
}

}  // namespace
}  // namespace vorlap::e2e
