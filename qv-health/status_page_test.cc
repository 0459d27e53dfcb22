/*
 * Checks the status page, its escaping, the gzip choice and the cached routes by looking for exact
 * fragments of the rendered text. Tests that render a page take a new copy of one fixture record,
 * change the fields they care about and pass it straight to RenderStatusPage, or reach it through
 * a router whose answer is recorded in memory instead of sent. The fixture's numbers are therefore
 * shared by expectations far apart, and a changed age, queue or file order there shows up in
 * several tests. Caching is observed from outside, by counting how often the snapshot function
 * runs.
 */
#include "qv-health/status_page.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <string>

#include "platform/base/utf8.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace vorlap::qv_health {
namespace {

// Returns a new record on each call, so a test may edit its copy freely. The ages are picked
// around the one-hour stale limit: 90,000 s and 7,200 s lie above it, the other three are a few
// seconds.
ServiceStatus Sample() {
  ServiceStatus s;
  s.service_name = "vorlap";
  s.version = "1.4.0";
  s.build = "Wed Dec 16 10:00:00 UTC 2026";
  s.vehicle_number = "4711";
  s.unit_type = "ABC-1";
  s.start_time = Time{1'700'000'000, 0};
  s.scan = StatusScan{Time{1'700'000'060, 0}, 0.25, 3, 1, 1, 0, 0};
  // In name order, as the record holds them.
  s.files.push_back(StatusFile{"a_fresh.txt", "read", 100, 4.2, 10, 0, "", 0, ""});
  s.files.push_back(StatusFile{"b_old.txt", "old", 100, 90'000, 0, 0, "", 0, ""});
  s.files.push_back(StatusFile{"c_rejects.txt", "read", 100, 2.0, 7, 3, "line 4: bad value", 9,
                               "a gauge value is a floating-point number <&>"});
  s.files.push_back(StatusFile{"d_quiet.txt", "unchanged", 100, 7'200, 5, 0, "", 0, ""});
  // Expected last among the fresh rows although '<' (0x3c) is a smaller byte than 'a' (0x61):
  // those rows come out in the order they are pushed here.
  s.files.push_back(StatusFile{"<script>alert(1)</script>.txt", "read", 10, 1.0, 1, 0, "<b>\"x\" & 'y'</b>", 0, ""});
  s.export_side.endpoint = "https://collector:4317";
  s.export_side.queue = StatusQueue{12, 4096, 61.5, 2, "catching_up"};
  s.export_side.clock_step = StatusClockStep{Time{1'700'000'180, 0}, -3600};
  return s;
}

TEST(StatusPageTest, EscapesEveryTextFromOutside) {
  struct Case {
    std::string in, want;
  };
  // The last case sits on the edge of the C1 range. The bytes c2 9b decode to (2 << 6) + 0x1b =
  // 0x9b and are shown as text, while c2 a0 is U+00A0, one past the range, and passes through
  // unchanged.
  for (const Case& c : std::initializer_list<Case>{
           {"plain.txt", "plain.txt"},
           {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
           {"a&b \"c\" 'd'", "a&amp;b &quot;c&quot; &#39;d&#39;"},
           {"caf\xc3\xa9", "caf\xc3\xa9"},
           {"bad\xff", "bad\xef\xbf\xbd"},
           // Control characters are shown, never passed to the browser.
           {"esc\x1b[31mred\x01", "esc\\x1b[31mred\\x01"},
           {"tab\tnl\ncr\rdel\x7f", "tab\\x09nl\\x0acr\\x0ddel\\x7f"},
           {"c1\xc2\x9b\xc2\x80 nbsp\xc2\xa0", "c1\\u009b\\u0080 nbsp\xc2\xa0"},
       }) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendHtmlEscaped(out, c.in);
    EXPECT_EQ(out, c.want);
  }

  const std::string page = RenderStatusPage(Sample(), {});
  EXPECT_EQ(page.find("<script"), std::string::npos);
  // The escaped forms must be present as well, since a page that merely left the row out would
  // also contain no script tag.
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;.txt"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/b&gt;"), std::string::npos);
  EXPECT_TRUE(IsValidUtf8(RenderStatusPage(
      [] {
        ServiceStatus s = Sample();
        s.files[0].name = "x\xff\xfe.txt";
        return s;
      }(),
      {})));
}

TEST(StatusPageTest, StaleRowsComeFirstOldestFirstAndAreMarked) {
  const std::string page =
      RenderStatusPage(Sample(), {.refresh = std::chrono::seconds(30), .stale_after = std::chrono::hours(1)});
  // Finds the end of the table cell holding the name, so a mention of it elsewhere on the page
  // does not count. The name must be given in its escaped form.
  const auto at = [&](std::string_view name) {
    const size_t pos = page.find(std::string(name) + "</td>");
    EXPECT_NE(pos, std::string::npos) << name;
    return pos;
  };
  // old (25 h), then unchanged for 2 h, then the fresh ones in name order.
  EXPECT_LT(at("b_old.txt"), at("d_quiet.txt"));
  EXPECT_LT(at("d_quiet.txt"), at("a_fresh.txt"));
  EXPECT_LT(at("a_fresh.txt"), at("c_rejects.txt"));
  EXPECT_LT(at("c_rejects.txt"), at("&lt;script&gt;alert(1)&lt;/script&gt;.txt"));

  const auto row_class = [&](std::string_view name) {
    // Searches backwards from the cell to the nearest row start, which is the row the name stands
    // in. The searched text is 11 characters long, so adding 11 lands on the first character of
    // the class value, which runs to the next quote.
    const size_t row = page.rfind("<tr class=\"", at(name));
    const size_t start = row + 11;
    return page.substr(start, page.find('"', start) - start);
  };
  EXPECT_EQ(row_class("b_old.txt"), "file stale old");
  // The state here is "unchanged", so only the age marks the row: 7,200 s is above the limit of
  // 3,600 s. The class "old" follows the state and is therefore absent.
  EXPECT_EQ(row_class("d_quiet.txt"), "file stale");
  EXPECT_EQ(row_class("a_fresh.txt"), "file");
  EXPECT_EQ(row_class("c_rejects.txt"), "file rejected");
  EXPECT_NE(page.find("2 stale</span>"), std::string::npos);
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"30\">"), std::string::npos);
}

TEST(StatusPageTest, ShowsTheExportSideAndNoScriptOrOutsideResource) {
  ServiceStatus s = Sample();
  s.export_side.last_error = "rpc error: code = Unavailable";
  s.export_side.consecutive_failures = 3;
  const std::string page = RenderStatusPage(s, {});
  // Several of these are derived from the fixture: 61.5 s waiting is rounded to 62 s and written
  // 1m2s, and a clock step of -3600 s becomes "back by 1h0m0s".
  for (const char* want : {"https://collector:4317", "12 collections, 4096 bytes, the oldest waiting for 1m2s",
                           "catching_up", "back by 1h0m0s", "3 failed in a row", "rpc error: code = Unavailable",
                           "vehicle <span id=\"vehicle\">4711</span>", "1.4.0"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(page.find(want), std::string::npos);
  }
  for (const char* never : {"<script", "src=", "http://", "<link", "@import"}) {
    SCOPED_TRACE(never);
    EXPECT_EQ(page.find(never), std::string::npos);
  }

  // A record with nothing filled in must still render, with a sentence in place of the missing
  // scan and of the empty table.
  const std::string empty = RenderStatusPage(ServiceStatus{}, {});
  EXPECT_NE(empty.find("No scan has completed yet."), std::string::npos);
  EXPECT_NE(empty.find("No spool file in the last scan."), std::string::npos);
}

// Hands the request directly to the router. No Accept-Encoding is set, so the status answers come
// back uncompressed and their bodies can be searched as text.
http::ResponseRecorder Get(Router& router, const std::string& path) {
  http::Request r;
  r.method = "GET";
  r.target = r.path = path;
  http::ResponseRecorder rec;
  router.ServeHTTP(rec, r);
  return rec;
}

TEST(StatusPageTest, RoutesServeBytesRenderedOncePerGeneration) {
  auto [router, err] = NewRouter("vorlap");
  ASSERT_FALSE(err);
  std::atomic<int> snapshots = 0;
  std::atomic<uint64_t> generation = 1;
  ServiceStatus current = Sample();
  ASSERT_FALSE(RegisterStatusRoutes(
      *router,
      [&] {
        ++snapshots;
        return current;
      },
      [&] { return generation.load(); }, {}));

  // Fifty rounds of two requests must share one snapshot, across both paths. The loop has to end
  // within the cache's maximum age, because older bytes are rendered again.
  for (int i = 0; i < 50; ++i) {
    const http::ResponseRecorder json = Get(*router, "/statusz");
    ASSERT_EQ(json.status(), 200);
    EXPECT_EQ(json.headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(json.headers().Get("Cache-Control"), "no-store");
    EXPECT_EQ(json.body(), EncodeStatusResponse(current));
    const http::ResponseRecorder html = Get(*router, "/status");
    ASSERT_EQ(html.status(), 200);
    EXPECT_EQ(html.headers().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(html.headers().Get("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  }
  EXPECT_EQ(snapshots.load(), 1);

  // A change of the record shows at the next request.
  current.files[0].name = "renamed.txt";
  // The new number is what makes the edit visible at once; without it the bytes already rendered
  // would count as current until they reached their maximum age. The two requests that follow
  // share one rendering, which brings the count from 1 to 2.
  ++generation;
  EXPECT_NE(Get(*router, "/status").body().find("renamed.txt"), std::string::npos);
  EXPECT_EQ(Get(*router, "/statusz").body(), EncodeStatusResponse(current));
  EXPECT_EQ(snapshots.load(), 2);

  const http::ResponseRecorder root = Get(*router, "/");
  EXPECT_EQ(root.status(), 302);
  EXPECT_EQ(root.headers().Get("Location"), "/status");
  EXPECT_EQ(Get(*router, "/status/").status(), 404);
  EXPECT_EQ(router->routeNames().at("/status-GET"), "status");
}

// Inflates a gzip member; empty on failure.
std::string Gunzip(const std::string& in) {
  // Zeroed so that zlib uses its default allocators and finds no input yet when inflateInit2 looks
  // at the stream.
  z_stream z{};
  // 15 is the largest window, 32 KiB, and the added 16 makes zlib accept a gzip wrapper only, so a
  // bare zlib stream fails.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  // The whole output must fit, as inflate is called once with Z_FINISH. A body of 2,000 bytes gets
  // room for 101,024; one that expands further ends without Z_STREAM_END and yields an empty
  // string.
  std::string out(in.size() * 50 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  // Z_STREAM_END is reported only after the checksum and length in the gzip trailer have matched,
  // so truncated or damaged input gives an empty string and not a partial text.
  return rc == Z_STREAM_END ? out : std::string();
}

TEST(StatusPageTest, AcceptEncoding) {
  // The refusals cover a zero weight written in two ways, and "x-gzip2", which contains "gzip" but
  // is a different coding, so a plain substring search would not do.
  const struct {
    const char* value;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"deflate, GZIP;q=0.5", true},
      {"*", true},
      {"", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"x-gzip2, br", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(AcceptsGzip(c.value), c.gzip);
  }
}

TEST(StatusPageTest, CompressedForClientsThatAcceptIt) {
  auto [router, err] = NewRouter("vorlap");
  ASSERT_FALSE(err);
  // With no generation function the bytes are renewed by age alone, so the two requests for one
  // path may be answered from different renderings.
  ASSERT_FALSE(RegisterStatusRoutes(*router, Sample, nullptr, {}));
  for (const char* path : {"/statusz", "/status"}) {
    SCOPED_TRACE(path);
    const http::ResponseRecorder plain = Get(*router, path);
    EXPECT_EQ(plain.headers().Get("Content-Encoding"), "");
    // Expected on the uncompressed answer too, because the choice depended on the request header
    // in either case.
    EXPECT_EQ(plain.headers().Get("Vary"), "Accept-Encoding");

    http::Request r;
    r.method = "GET";
    r.target = r.path = path;
    r.header.Add("Accept-Encoding", "gzip, deflate");
    http::ResponseRecorder rec;
    router->ServeHTTP(rec, r);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.headers().Get("Content-Encoding"), "gzip");
    EXPECT_LT(rec.body().size(), plain.body().size());
    // The same document, apart from the time the page was rendered.
    const std::string inflated = Gunzip(rec.body());
    if (std::string_view(path) == "/statusz") {
      EXPECT_EQ(inflated, plain.body());
    } else {
      // The footer holds the rendering time, which may differ between the two answers, so only the
      // part before it is compared.
      EXPECT_EQ(inflated.substr(0, inflated.find("<footer>")), plain.body().substr(0, plain.body().find("<footer>")));
    }
  }
}

// With a maximum age of zero the bytes are out of date as soon as they are made, so each of the
// two calls takes its own snapshot.
TEST(StatusPageTest, BytesAreRenewedAfterTheirMaximumAgeWithoutAGeneration) {
  int snapshots = 0;
  StatusCache cache(
      [&] {
        ++snapshots;
        return Sample();
      },
      nullptr, {}, std::chrono::milliseconds(0));
  (void)cache.Get();
  (void)cache.Get();
  EXPECT_EQ(snapshots, 2);
}

size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(StatusPageTest, DurationsReadInTheirUnit) {
  // The cases sit where the format changes: one decimal below ten units (3.2ms), none above
  // (12ms), and 0.9997 s, which must round up to 1s and not read as 1000ms.
  const struct {
    double seconds;
    const char* want;
  } cases[] = {
      {80e-6, "took 80µs"}, {0.0032, "took 3.2ms"}, {0.0123, "took 12ms"},
      {0.9997, "took 1s"},  {3.21, "took 3.2s"},    {61.5, "took 1m2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ServiceStatus s = Sample();
    s.scan->duration_seconds = c.seconds;
    EXPECT_NE(RenderStatusPage(s, {}).find(c.want), std::string::npos);
  }
}

// The collections add up on the page as in the record, and what the unit
// sends a day is measured over 24 h once it ran that long, else said to be
// extrapolated.
TEST(StatusPageTest, ShowsCollectionsMadeAndWhatTheUnitSendsADay) {
  // The wire values are bytes since start, bytes in the measured window and the window's length in
  // seconds. Over an hour, 36,000 bytes are scaled by 86,400 / 3,600 = 24 to 864 kB a day; over a
  // minute, 500 bytes by 1,440 to 720 kB. Units are decimal, and a window of zero seconds must
  // give "nothing yet".
  const struct {
    StatusWire wire;
    const char* want;
  } cases[] = {
      {{0, 0, 0}, "<span id=\"wire\">nothing yet</span> (0 bytes since start"},
      {{5'000'000, 1'234'000, 86'400}, "<span id=\"wire\">1.23 MB in the last 24 h</span> (5000000 bytes since start"},
      {{36'000, 36'000, 3'600}, "<span id=\"wire\">about 864 kB a day, extrapolated from 36.0 kB in the 1h0m0s since start"},
      {{500, 500, 60}, "about 720 kB a day, extrapolated from 500 bytes in the 1m0s since start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ServiceStatus s = Sample();
    // The figures have to balance: 15 delivered + 0 failed + 3 dropped + 12 waiting = 30 made, and
    // the 3 dropped are 2 for memory and 1 for age. The 12 waiting come from the queue in the
    // fixture. The 14 buffered are reported beside the sum and are not part of it.
    s.export_side.made = 30;
    s.export_side.delivered = 15;
    s.export_side.dropped = 3;
    s.export_side.dropped_memory_size = 2;
    s.export_side.dropped_age = 1;
    s.export_side.buffered = 14;
    s.export_side.wire = c.wire;
    const std::string page = RenderStatusPage(s, {});
    EXPECT_NE(page.find(c.want), std::string::npos);
    EXPECT_NE(page.find("<span id=\"collections\">30 made since start: 15 delivered, 0 failed, 3 dropped, "
                        "12 waiting</span> (dropped for the size cap on disk 0, the memory cap 2, their age 1, lost 0); "
                        "14 went through the buffer"),
              std::string::npos);
  }
}

TEST(StatusPageTest, ShowsWhyTheLastLineWasRejected) {
  const std::string page = RenderStatusPage(Sample(), {});
  EXPECT_NE(page.find("<td class=\"why\">line 9: a gauge value is a floating-point number &lt;&amp;&gt;</td>"),
            std::string::npos)
      << page;
  // Starts at the end of the reason's cell, which proves that the error follows in a cell of its
  // own.
  EXPECT_NE(page.find("&gt;</td><td class=\"err\">line 4: bad value</td>"), std::string::npos) << "kept apart";
}

TEST(StatusPageTest, DrawsTheLastHourWithOutagesAndClockSteps) {
  ServiceStatus s = Sample();
  s.history.interval_seconds = 60;
  // Before the start; a delivered minute; an outage of two minutes (a clock
  // step in it); the catch-up; one more.
  s.history.points = {
      {},
      {.known = true, .made = 1, .delivered = 1},
      {.known = true, .made = 1, .waiting = 1, .outage = true},
      {.known = true, .made = 1, .waiting = 2, .outage = true, .clock_step = true},
      {.known = true, .made = 1, .delivered = 3},
      {.known = true, .made = 1, .delivered = 1},
  };
  const std::string page = RenderStatusPage(s, {});
  const size_t svg = page.find("<svg id=\"history\"");
  ASSERT_NE(svg, std::string::npos);
  // Cut out so that the counts below see only the drawing, and not the same class names elsewhere
  // on the page.
  const std::string picture = page.substr(svg, page.find("</svg>", svg) - svg);
  // Two neighbouring outage points merge into one band, whereas the bars are counted per point:
  // five known points have something made, two something waiting and three something delivered.
  EXPECT_EQ(Count(picture, "class=\"outage\""), 1u) << "one band for the outage";
  EXPECT_EQ(Count(picture, "class=\"step\""), 1u);
  EXPECT_EQ(Count(picture, "class=\"before-start\""), 1u);
  EXPECT_EQ(Count(picture, "class=\"waiting\""), 2u);
  EXPECT_EQ(Count(picture, "class=\"made\""), 5u);
  EXPECT_EQ(Count(picture, "class=\"delivered\""), 3u);
  // The largest value of any series sets the scale, here the 3 delivered in the catch-up minute.
  // Six points of 60 s put the left edge at -6 min.
  EXPECT_NE(picture.find("(most 3)"), std::string::npos) << "the scale is written";
  EXPECT_NE(picture.find("-6 min"), std::string::npos);
  for (const char* never : {"<script", "href", "http://", "xlink", "<image", "<foreignObject"}) {
    SCOPED_TRACE(never);
    EXPECT_EQ(picture.find(never), std::string::npos);
  }
  EXPECT_EQ(RenderStatusPage(Sample(), {}).find("<svg"), std::string::npos) << "no history, no picture";
}

}  // namespace
}  // namespace vorlap::qv_health
