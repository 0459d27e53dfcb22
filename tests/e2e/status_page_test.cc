// The status page in a real browser: the built vorlap binary runs on a spool
// directory with a good file, a stale file, a file with rejected lines and a
// file with a hostile name; headless Chromium loads /status, and the test
// reads the DOM the browser built (--dump-dom) and saves a screenshot
// (--screenshot) beside the test binary as an artifact.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <iterator>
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

// A decoded 8-bit RGB or RGBA PNG, non-interlaced (what Chromium's
// screenshots are).
struct Image {
  size_t width = 0, height = 0, channels = 0;
  std::string pixels;  // rows of width * channels bytes
  // The longest vertical run of pixels of about this colour (each channel
  // within 12, for edges drawn with part of a pixel).
  size_t LongestVerticalRun(int r, int g, int b) const {
    const auto near = [&](size_t at, size_t c, int want) {
      return std::abs(static_cast<unsigned char>(pixels[at + c]) - want) <= 12;
    };
    size_t longest = 0;
    for (size_t x = 0; x < width; ++x) {
      size_t run = 0;
      for (size_t y = 0; y < height; ++y) {
        const size_t at = (y * width + x) * channels;
        run = near(at, 0, r) && near(at, 1, g) && near(at, 2, b) ? run + 1 : 0;
        longest = std::max(longest, run);
      }
    }
    return longest;
  }
};

uint32_t BigEndian32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

Result<Image> DecodePng(const std::string& file) {
  if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return Error("not a PNG");
  Image img;
  std::string idat;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t len = BigEndian32(file, at);
    const std::string type = file.substr(at + 4, 4);
    if (at + 12 + len > file.size()) return Error("truncated chunk");
    if (type == "IHDR") {
      img.width = BigEndian32(file, at + 8);
      img.height = BigEndian32(file, at + 12);
      const int depth = file[at + 16], color = file[at + 17], interlace = file[at + 20];
      if (depth != 8 || interlace != 0 || (color != 2 && color != 6)) return Error("not 8-bit RGB(A), non-interlaced");
      img.channels = color == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      idat.append(file, at + 8, len);
    }
    at += 12 + len;
  }
  const size_t stride = img.width * img.channels;
  std::string raw((stride + 1) * img.height, '\0');
  uLongf size = raw.size();
  if (stride == 0 || uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                                reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      size != raw.size()) {
    return Error("bad image data");
  }
  img.pixels.assign(stride * img.height, '\0');
  auto* out = reinterpret_cast<unsigned char*>(img.pixels.data());
  const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
  const size_t bpp = img.channels;
  for (size_t y = 0; y < img.height; ++y) {
    const unsigned char filter = in[y * (stride + 1)];
    const unsigned char* src = in + y * (stride + 1) + 1;
    unsigned char* row = out + y * stride;
    const unsigned char* up = y > 0 ? row - stride : nullptr;
    for (size_t x = 0; x < stride; ++x) {
      const int a = x >= bpp ? row[x - bpp] : 0;
      const int b = up != nullptr ? up[x] : 0;
      const int c = x >= bpp && up != nullptr ? up[x - bpp] : 0;
      int pred = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          pred = a;
          break;
        case 2:
          pred = b;
          break;
        case 3:
          pred = (a + b) / 2;
          break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          return Error("bad filter");
      }
      row[x] = static_cast<unsigned char>(src[x] + pred);
    }
  }
  return img;
}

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
  // The collector refuses: exports fail (each after the export timeout) and
  // collections wait, which the page's picture of the last hour shows.
  bool waiting = false;
  for (auto until = std::chrono::steady_clock::now() + kLimit; std::chrono::steady_clock::now() < until;) {
    auto res = http::testing::Do(port, "GET", "/statusz");
    std::smatch m;
    std::smatch f;
    if (res && std::regex_search(res->body, m, std::regex(R"re("queue":\{"collections":([0-9]+))re")) &&
        std::stoi(m[1].str()) >= 3 &&
        std::regex_search(res->body, f, std::regex(R"re("consecutive_failures":([0-9]+))re")) &&
        std::stoi(f[1].str()) >= 1) {
      waiting = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(waiting);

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
  // Why the last rejected line was rejected, as vorlap_check_spool says it.
  EXPECT_NE(dom.find("<td class=\"why\">line 4: a metric line needs at least four fields"), std::string::npos) << dom;

  // The last hour, drawn by the page: the browser built SVG elements of it
  // (markup it did not understand would be text), with the failing exports
  // and what waits.
  const size_t svg = dom.find("<svg id=\"history\"");
  ASSERT_NE(svg, std::string::npos) << dom;
  const std::string picture = dom.substr(svg, dom.find("</svg>", svg) - svg);
  EXPECT_NE(picture.find("<rect class=\"outage\""), std::string::npos) << picture;
  EXPECT_NE(picture.find("<rect class=\"waiting\""), std::string::npos) << picture;
  EXPECT_NE(picture.find("<rect class=\"made\""), std::string::npos) << picture;

  // The screenshot, for people to look at.
  const fs::path artifacts = VORLAP_ARTIFACT_DIR;
  fs::create_directories(artifacts);
  const fs::path shot = artifacts / "status_page.png";
  fs::remove(shot);
  Browser({"--screenshot=" + shot.string(), "--window-size=1100,1100", "--hide-scrollbars"}, url);
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 10'000u);
  // The picture was painted: the outage band and a bar of what waits stand
  // on the screen as tall stripes of their colours (the key's squares beside
  // the picture are a few pixels tall).
  std::ifstream png(shot, std::ios::binary);
  const Result<Image> image = DecodePng(std::string(std::istreambuf_iterator<char>(png), {}));
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_GT(image->LongestVerticalRun(0xf3, 0xc4, 0xc4), 40u) << "the outage band";
  EXPECT_GT(image->LongestVerticalRun(0x3b, 0x6f, 0xc4), 30u) << "what waits";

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
