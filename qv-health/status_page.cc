/*
 * Renders a ServiceStatus as an HTML page and serves it, together with the JSON form, from one
 * cache. RegisterStatusRoutes gives both handlers the same StatusCache; its Get returns a finished
 * rendering, plain and gzipped, and renders again when the generation has changed or the rendering
 * is too old. WriteBody then picks the form the client accepts. RenderStatusPage builds the page
 * in one string, with text from the record passing through the HTML escaping. Of the two mutexes,
 * render_mu_ is taken before mu_, and mu_ is not held during rendering.
 */
#include "qv-health/status_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/base/time.h"
#include "platform/base/utf8.h"
#include "platform/otel/zlib_codec.h"
#include "qv-health/route_group.h"

namespace vorlap::qv_health {

namespace {

// Small, readable on a phone (the table scrolls sideways on its own), and
// understandable without colour: the state is written in every row.
constexpr std::string_view kStyle =
    "body{font-family:system-ui,sans-serif;margin:0 auto;padding:.5em 1em;max-width:80em;color:#111;"
    "background:#fff}"
    "h1{font-size:1.3em;margin:.3em 0}h2{font-size:1.1em;margin:1.2em 0 .4em}"
    ".meta{color:#444;margin:.2em 0}"
    ".scroll{overflow-x:auto}"
    "table{border-collapse:collapse;width:100%;font-size:.9em}"
    "th,td{border-bottom:1px solid #ddd;padding:.25em .5em;text-align:left;vertical-align:top}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}"
    "td.name{word-break:break-all;font-family:ui-monospace,monospace}"
    "tr.stale{background:#fff3cd}tr.old{background:#f8d7da}tr.failed{background:#f8d7da}"
    "tr.rejected td.rej{background:#ffe5b4;font-weight:bold}"
    ".bad{color:#a00;font-weight:bold}.ok{color:#060}"
    ".box{border:2px solid #a00;padding:.4em .6em;margin:.5em 0}"
    "dl{display:grid;grid-template-columns:max-content 1fr;gap:.2em 1em;margin:0}"
    "dt{color:#444}dd{margin:0;word-break:break-word}"
    "footer{color:#666;font-size:.8em;margin:1.5em 0 .5em}"
    "svg#history{width:100%;max-width:60em;height:auto;display:block}"
    ".key{font-size:.85em;color:#444}.key i{display:inline-block;width:.8em;height:.8em;margin:0 .3em 0 .8em;"
    "vertical-align:-.05em}.key .k-wait{background:#3b6fc4}.key .k-made{background:#b5b5b5}"
    ".key .k-deliv{background:#2e9b3a}.key .k-out{background:#f3c4c4}.key .k-step{background:#e08a00}";

// The way for strings from the record into the page. Direct appends are for markup, numbers and
// the output of the formatters here.
void Text(std::string& out, std::string_view text) { AppendHtmlEscaped(out, text); }

// Whole seconds, where the JSON document gives milliseconds. The result holds no character that
// HTML treats specially, so it is not escaped.
void AppendTime(std::string& out, const Time& t) { AppendRFC3339(out, t, TextZone::kLocal, SubSecond::kNone); }

// The page's one formatter of durations: seconds in the unit that reads
// well, with two or three significant digits below a minute ("80µs",
// "3.2ms", "12ms", "3.2s", "45s"), whole seconds above ("1m2s", "3h2m10s").
std::string Age(double seconds) {
  // Also protects the conversion to int64_t at the end, which is undefined for NaN and infinity.
  if (!std::isfinite(seconds)) return "?";
  const char* sign = seconds < 0 ? "-" : "";
  const double a = std::abs(seconds);
  // Zero would otherwise stop at the first unit and read "0ns".
  if (a == 0) return "0s";
  static constexpr struct {
    double scale;
    std::string_view unit;
  } kUnits[] = {{1e9, "ns"}, {1e6, "µs"}, {1e3, "ms"}, {1, "s"}};
  // Goes from the smallest unit up and stops at the first in which the rounded figure stays below
  // 1000. For 0.0032 seconds, 3200000ns and 3200µs are too long, and 3.2ms is taken.
  for (size_t i = 0; i < std::size(kUnits); ++i) {
    const double v = a * kUnits[i].scale;
    // Rounded as it will be shown; 999.7ms shows as 1s, not 1000ms.
    const double shown = v < 9.95 ? std::round(v * 10) / 10 : std::round(v);
    // Tests the rounded figure, not the exact one: 0.9997 seconds is 999.7 in ms, rounds to 1000,
    // and moves on to become "1s".
    if (shown >= 1000 && i + 1 < std::size(kUnits)) continue;
    // From 60 seconds on, minutes take over. 59.6 seconds rounds to 60 and so also leaves the
    // loop, instead of being shown as "60s".
    if (i + 1 == std::size(kUnits) && shown >= 60) break;
    // The decimal is dropped for nanoseconds, for figures of 10 or more, and where it would be
    // zero: 3.04ms is shown as "3ms".
    if (kUnits[i].unit == "ns" || shown >= 10 || shown == std::round(shown)) {
      return fmt::format("{}{:.0f}{}", sign, shown, kUnits[i].unit);
    }
    return fmt::format("{}{:.1f}{}", sign, shown, kUnits[i].unit);
  }
  // Rounds the signed value, not the absolute one, so the sign reaches FormatDuration inside the
  // duration.
  const double rounded = std::round(seconds);
  // Up to 1e9 seconds the nanosecond count is at most 1e18, which fits in int64_t. Anything larger
  // is printed as plain seconds.
  if (std::abs(rounded) > 1e9) return fmt::format("{:.0f}s", rounded);
  return FormatDuration(std::chrono::nanoseconds(static_cast<int64_t>(rounded * 1e9)));
}

// Bytes with three significant digits in decimal units ("850 bytes",
// "12.3 kB", "4.56 MB").
std::string Bytes(double bytes) {
  static constexpr std::string_view kUnits[] = {"kB", "MB", "GB", "TB"};
  if (!std::isfinite(bytes)) return "?";
  // The limit is where rounding would reach 1000: 999.5 goes on to the next unit and reads "1.00
  // kB", not "1000 bytes".
  if (bytes < 999.5) return fmt::format("{:.0f} bytes", bytes);
  double v = bytes;
  for (const std::string_view unit : kUnits) {
    v /= 1000;
    // The same limit applies between units, so 999600 bytes is 999.6 kB, moves on, and shows as
    // "1.00 MB". The last unit takes whatever is left, however large.
    if (v < 999.5 || unit == kUnits[std::size(kUnits) - 1]) {
      // The limits lie where rounding would add a digit: 9.996 is shown as "10.0" with one
      // decimal, not as "10.00", which would be four digits.
      return v < 9.995 ? fmt::format("{:.2f} {}", v, unit)
                       : v < 99.95 ? fmt::format("{:.1f} {}", v, unit) : fmt::format("{:.0f} {}", v, unit);
    }
  }
  return "?";
}

// What the unit sends per day: measured over the last 24 h once it has run
// that long, else extrapolated from the time since start (and said so).
void WireRow(std::string& out, const StatusWire& w) {
  constexpr double kDay = 24 * 3600;
  out.append("<span id=\"wire\">");
  // One second of slack lets a window that falls just short of 24 hours count as a full day.
  if (w.window_seconds >= kDay - 1) {
    fmt::format_to(std::back_inserter(out), "{} in the last 24 h", Bytes(static_cast<double>(w.bytes_last_day)));
  } else if (w.window_seconds > 0) {
    // 1 MB in the first six hours gives 1000000 * 86400 / 21600, about 4 MB a day. The branch
    // condition keeps the divisor above zero, and the conversion to double comes before the
    // multiplication, so the product cannot overflow an integer.
    const double per_day = static_cast<double>(w.bytes_last_day) * kDay / w.window_seconds;
    fmt::format_to(std::back_inserter(out), "about {} a day, extrapolated from {} in the {} since start",
                   Bytes(per_day), Bytes(static_cast<double>(w.bytes_last_day)), Age(w.window_seconds));
  } else {
    out.append("nothing yet");
  }
  fmt::format_to(std::back_inserter(out), "</span> ({} bytes since start, as sent: after gzip when on)", w.bytes);
}

// State "old" is enough by itself, whatever the age. Otherwise the age must be known and strictly
// above the limit: a file exactly at the limit, or one of unknown age, is not stale.
bool IsStale(const StatusFile& f, double stale_after_seconds) {
  if (f.state == "old") return true;
  return f.age_seconds && *f.age_seconds > stale_after_seconds;
}

// The label is written unescaped, so it has to be a literal. value is a callable that appends its
// own content, which is why it runs between the opening and closing tags.
void Row(std::string& out, std::string_view label, auto&& value) {
  out.append("<dt>");
  out.append(label);
  out.append("</dt><dd>");
  value();
  out.append("</dd>");
}

// The caller passes stale in, so the mark on the row agrees with the group the file was sorted
// into.
void FileRow(std::string& out, const StatusFile& f, bool stale) {
  // Classes add up, and the style sheet settles conflicts: the rules for stale, old and failed
  // weigh the same, so the later one wins, and an old file is red although it is also stale.
  std::string classes = "file";
  if (stale) classes += " stale";
  if (f.state == "old") classes += " old";
  if (f.state == "failed") classes += " failed";
  if (f.lines_rejected > 0) classes += " rejected";
  fmt::format_to(std::back_inserter(out), "<tr class=\"{}\"><td class=\"name\">", classes);
  Text(out, f.name);
  out.append("</td><td class=\"state\">");
  Text(out, f.state);
  if (stale) out.append(" <span class=\"bad\">(stale)</span>");
  out.append("</td><td class=\"n age\">");
  out.append(f.age_seconds ? Age(*f.age_seconds) : "?");
  out.append("</td><td class=\"n size\">");
  if (f.size) {
    fmt::format_to(std::back_inserter(out), "{}", *f.size);
  } else {
    out.append("?");
  }
  fmt::format_to(std::back_inserter(out), "</td><td class=\"n acc\">{}</td><td class=\"n rej\">{}</td><td class=\"why\">",
                 f.lines_accepted, f.lines_rejected);
  // Without a rejected line the cell stays empty, but it is still written to keep the columns
  // aligned.
  if (f.last_rejected_line > 0) {
    fmt::format_to(std::back_inserter(out), "line {}: ", f.last_rejected_line);
    Text(out, f.last_rejected_reason);
  }
  out.append("</td><td class=\"err\">");
  Text(out, f.last_error);
  out.append("</td></tr>\n");
}

// The last hour as a picture: what waited for delivery (top), the
// collections made and delivered in each interval (bottom), the intervals
// in which exports failed shaded red, the clock steps as orange lines. Drawn
// by the page as inline SVG: no script, nothing loaded.
void HistorySvg(std::string& out, const StatusHistory& h) {
  const size_t n = h.points.size();
  // Without points or an interval there is nothing to draw. Returning here also keeps the division
  // by n below from meeting zero.
  if (n == 0 || h.interval_seconds <= 0) return;
  constexpr double kLeft = 44, kRight = 712, kTop = 20, kBottom = 182;
  // Vertical limits of the two panels. The waiting panel is 92 - 24 = 68 units high and the counts
  // panel 178 - 118 = 60; the gap between them holds the lower label.
  constexpr double kWaitTop = 24, kWaitBottom = 92, kCountTop = 118, kCountBottom = 178;
  // The plot is 668 units wide, so 60 points get about 11.1 units each, and more points make
  // narrower columns in the same picture.
  const double bw = (kRight - kLeft) / static_cast<double>(n);
  int64_t max_wait = 1, max_count = 1;
  for (const StatusHistoryPoint& p : h.points) {
    max_wait = std::max(max_wait, p.waiting);
    // Made and delivered share one maximum, so their bars can be compared with each other. Waiting
    // has its own scale.
    max_count = std::max({max_count, p.made, p.delivered});
  }
  const auto x = [&](size_t i) { return kLeft + bw * static_cast<double>(i); };
  auto put = std::back_inserter(out);
  out.append(
      "<svg id=\"history\" viewBox=\"0 0 720 200\" role=\"img\" aria-labelledby=\"history-title\" "
      "font-family=\"system-ui,sans-serif\" font-size=\"11\" shape-rendering=\"crispEdges\">");
  fmt::format_to(put,
                 "<title id=\"history-title\">The last hour, per {}: collections waiting, made and delivered; "
                 "failed exports and clock steps marked</title>",
                 Age(h.interval_seconds));
  // Before the service started: nothing is known.
  size_t first_known = 0;
  while (first_known < n && !h.points[first_known].known) ++first_known;
  // Shades only the unknown points at the start. An unknown point after a known one gets no
  // shading; the drawing loop just skips it.
  if (first_known > 0) {
    fmt::format_to(put, "<rect class=\"before-start\" x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\" fill=\"#f2f2f2\"/>",
                   kLeft, kTop, bw * static_cast<double>(first_known), kBottom - kTop);
  }
  // Failed exports: one band per run of such intervals.
  for (size_t i = 0; i < n;) {
    if (!h.points[i].outage) {
      ++i;
      continue;
    }
    // j ends one past the last failing interval, or at n when the run reaches the present.
    // Failures at points 3, 4 and 5 give one rectangle that starts at x(3) and is three columns
    // wide.
    size_t j = i;
    while (j < n && h.points[j].outage) ++j;
    fmt::format_to(put,
                   "<rect class=\"outage\" x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\" fill=\"#f3c4c4\"/>",
                   x(i), kTop, bw * static_cast<double>(j - i), kBottom - kTop);
    i = j;
  }
  // Panels' base lines and labels.
  fmt::format_to(put,
                 "<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"#999\"/>"
                 "<line x1=\"{0}\" y1=\"{3}\" x2=\"{2}\" y2=\"{3}\" stroke=\"#999\"/>"
                 "<text x=\"{0}\" y=\"14\" fill=\"#333\">waiting for delivery (most {4})</text>"
                 "<text x=\"{0}\" y=\"110\" fill=\"#333\">made (grey) and delivered (green) per {5} (most {6})</text>",
                 kLeft, kWaitBottom, kRight, kCountBottom, max_wait, Age(h.interval_seconds), max_count);
  // SVG paints in document order, so the bars come after the shaded bands in order to lie on top
  // of them.
  for (size_t i = 0; i < n; ++i) {
    const StatusHistoryPoint& p = h.points[i];
    if (!p.known) continue;
    if (p.waiting > 0) {
      // SVG's y grows downwards, so a bar starts at the base line minus its height. Half of the
      // maximum gives a height of 34 and a top edge at 92 - 34 = 58.
      const double height = (kWaitBottom - kWaitTop) * static_cast<double>(p.waiting) / static_cast<double>(max_wait);
      fmt::format_to(put,
                     "<rect class=\"waiting\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" "
                     "fill=\"#3b6fc4\"/>",
                     x(i), kWaitBottom - height, bw, height);
    }
    const double half = bw / 2;
    // Draws one bar of the lower panel. Each interval is split into two halves, made on the left
    // and delivered on the right. A bar fills 90% of its half to leave a gap, but is at least 0.5
    // units wide, so that it does not vanish when there are many points.
    const auto bar = [&](std::string_view cls, std::string_view fill, int64_t value, double at) {
      if (value <= 0) return;
      const double height = (kCountBottom - kCountTop) * static_cast<double>(value) / static_cast<double>(max_count);
      fmt::format_to(put,
                     "<rect class=\"{}\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"{}\"/>",
                     cls, at, kCountBottom - height, std::max(half * 0.9, 0.5), height, fill);
    };
    bar("made", "#b5b5b5", p.made, x(i));
    bar("delivered", "#2e9b3a", p.delivered, x(i) + half);
    // The point only says that a step fell somewhere in the interval, so the line stands in the
    // middle of the column. It crosses both panels.
    if (p.clock_step) {
      fmt::format_to(put,
                     "<line class=\"step\" x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#e08a00\" "
                     "stroke-width=\"2\" stroke-dasharray=\"4 2\"/>",
                     x(i) + half, kTop, kBottom);
    }
  }
  // Sixty points of 60 seconds make 60 minutes, so the axis reads "-60 min", "-30 min" and "now".
  // The labels follow the data and are not fixed to an hour.
  const double span_minutes = h.interval_seconds * static_cast<double>(n) / 60;
  fmt::format_to(put,
                 "<text x=\"{0}\" y=\"196\" fill=\"#444\">-{3:.0f} min</text>"
                 "<text x=\"{1:.1f}\" y=\"196\" fill=\"#444\" text-anchor=\"middle\">-{4:.0f} min</text>"
                 "<text x=\"{2}\" y=\"196\" fill=\"#444\" text-anchor=\"end\">now</text></svg>\n",
                 kLeft, (kLeft + kRight) / 2, kRight, span_minutes, span_minutes / 2);
  // The key's colours come from the .k- classes in kStyle, while the drawing has its own fill
  // values. A colour has to be changed in both places.
  out.append(
      "<p class=\"key\"><i class=\"k-wait\"></i>waiting<i class=\"k-made\"></i>made<i class=\"k-deliv\"></i>"
      "delivered<i class=\"k-out\"></i>exports failing<i class=\"k-step\"></i>clock step</p>\n");
}

}  // namespace

// Appends text with HTML's special characters replaced and control characters spelled out. Invalid
// UTF-8 is repaired first, so the loop can rely on 0xc2 being the lead byte of a two-byte
// character. repaired is declared outside the branch because text becomes a view of it and is read
// until the end.
void AppendHtmlEscaped(std::string& out, std::string_view text) {
  std::string repaired;
  if (!IsValidUtf8(text)) {
    repaired = ToValidUtf8(text);
    text = repaired;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // Control characters (a file name may hold any byte but "/") are shown,
    // never passed on: C0 and DEL as \xNN, C1 (U+0080..U+009F) as \u00NN.
    if (byte < 0x20 || byte == 0x7f) {
      // Line feeds and tabs are included: a line feed in a file name appears as the four
      // characters \x0a.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
      continue;
    }
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      fmt::format_to(std::back_inserter(out), "\\u00{:02x}", static_cast<unsigned char>(text[++i]));
      continue;
    }
    // Both kinds of quote are replaced too, so the result can also stand inside a quoted attribute
    // value.
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string RenderStatusPage(const ServiceStatus& status, const StatusPageOptions& options) {
  const double stale_after = std::chrono::duration<double>(options.stale_after).count();
  // The conversion cuts off fractions, so 500 ms would become 0 and make the browser reload
  // without a pause; the minimum is one second.
  const int64_t refresh =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(options.refresh).count());

  std::string out;
  out.reserve(4096 + status.files.size() * 220);
  out.append(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">");
  fmt::format_to(std::back_inserter(out), "<meta http-equiv=\"refresh\" content=\"{}\">", refresh);
  out.append("<title>");
  Text(out, status.service_name);
  out.append(" ");
  Text(out, status.vehicle_number);
  out.append(" status</title><style>");
  out.append(kStyle);
  out.append("</style></head>\n<body>\n<h1>");
  Text(out, status.service_name);
  out.append(" on vehicle <span id=\"vehicle\">");
  Text(out, status.vehicle_number);
  out.append("</span> (");
  Text(out, status.unit_type);
  out.append(")</h1>\n<p class=\"meta\">version <span id=\"version\">");
  Text(out, status.version);
  out.append("</span>, built ");
  Text(out, status.build);
  out.append(", started <span id=\"start\">");
  AppendTime(out, status.start_time);
  out.append(status.self_metrics ? "</span>, own metrics exported</p>\n" : "</span>, own metrics off</p>\n");

  // The last scan.
  out.append("<section id=\"scan\"><h2>Last scan</h2>\n");
  // Shown in addition to the last completed scan below, so a reader sees the failure and also how
  // old the remaining figures are.
  if (status.scan_failure) {
    const StatusScanFailure& f = *status.scan_failure;
    fmt::format_to(std::back_inserter(out),
                   "<div class=\"box\" id=\"scan-failure\"><span class=\"bad\">Scans are failing</span> ({} in a row "
                   "since ",
                   f.failed_scans);
    AppendTime(out, f.since);
    out.append("): ");
    Text(out, f.error);
    out.append("</div>\n");
  }
  if (!status.scan) {
    out.append("<p>No scan has completed yet.</p>\n");
  } else {
    const StatusScan& s = *status.scan;
    out.append("<p>started ");
    AppendTime(out, s.start);
    fmt::format_to(std::back_inserter(out), ", took {}: {} read, {} unchanged, {} old, {} failed, {} stats</p>\n",
                   Age(s.duration_seconds), s.read, s.unchanged, s.old, s.failed, s.stats);
  }
  out.append("</section>\n");

  // The files: stale ones first, the oldest first; then the others in the
  // record's (name) order.
  std::vector<const StatusFile*> stale;
  std::vector<const StatusFile*> others;
  // Holds pointers into status.files instead of copies. The vector is const and outlives both
  // lists, so they stay valid while the rows are written.
  for (const StatusFile& f : status.files) (IsStale(f, stale_after) ? stale : others).push_back(&f);
  // The stable sort keeps name order among equal ages. A missing age counts as 0, so a file that
  // is stale by its state alone comes after those with a known age.
  std::stable_sort(stale.begin(), stale.end(), [](const StatusFile* a, const StatusFile* b) {
    return a->age_seconds.value_or(0) > b->age_seconds.value_or(0);
  });
  fmt::format_to(std::back_inserter(out),
                 "<section id=\"files\"><h2>Spool files: {}, <span class=\"{}\">{} stale</span> (not modified for "
                 "over {})</h2>\n",
                 status.files.size(), stale.empty() ? "ok" : "bad", stale.size(), Age(stale_after));
  if (status.files.empty()) {
    out.append("<p>No spool file in the last scan.</p>\n");
  } else {
    out.append(
        "<div class=\"scroll\"><table id=\"files-table\"><thead><tr><th>File</th><th>State</th><th>Age</th>"
        "<th>Bytes</th><th>Lines accepted</th><th>Lines rejected</th><th>Last rejected line, why</th>"
        "<th>Last error</th></tr></thead>"
        "<tbody>\n");
    for (const StatusFile* f : stale) FileRow(out, *f, /*stale=*/true);
    for (const StatusFile* f : others) FileRow(out, *f, /*stale=*/false);
    out.append("</tbody></table></div>\n");
  }
  out.append("</section>\n");

  // The export side.
  const StatusExport& e = status.export_side;
  out.append("<section id=\"export\"><h2>Export</h2><dl>");
  Row(out, "Collector", [&] { Text(out, e.endpoint.empty() ? std::string_view("(none)") : e.endpoint); });
  Row(out, "Last success", [&] {
    if (e.last_success) {
      AppendTime(out, *e.last_success);
    } else {
      out.append("<span class=\"bad\">none yet</span>");
    }
  });
  // The number of failures in a row is shown only together with an error text; without one the
  // whole row is left out.
  if (!e.last_error.empty()) {
    Row(out, "Last error", [&] {
      fmt::format_to(std::back_inserter(out), "<span class=\"bad\">{} failed in a row:</span> ",
                     e.consecutive_failures);
      Text(out, e.last_error);
    });
  }
  const StatusQueue& q = e.queue;
  Row(out, "Collections", [&] {
    fmt::format_to(std::back_inserter(out),
                   "<span id=\"collections\">{} made since start: {} delivered, {} failed, {} dropped, {} waiting</span>",
                   e.made, e.delivered, e.failed, e.dropped, q.collections);
    if (e.dropped > 0) {
      fmt::format_to(std::back_inserter(out),
                     " (dropped for the size cap on disk {}, the memory cap {}, their age {}, lost {})",
                     e.dropped_disk_size, e.dropped_memory_size, e.dropped_age, e.dropped_lost);
    }
    fmt::format_to(std::back_inserter(out), "; {} went through the buffer", e.buffered);
  });
  Row(out, "Sent on the wire", [&] { WireRow(out, e.wire); });
  Row(out, "Waiting in the buffer", [&] {
    fmt::format_to(std::back_inserter(out), "<span id=\"queue\">{} collections, {} bytes", q.collections, q.bytes);
    if (q.oldest_age_seconds) {
      out.append(", the oldest waiting for ");
      out.append(Age(*q.oldest_age_seconds));
    }
    out.append("</span> (");
    Text(out, q.state.empty() ? std::string_view("idle") : std::string_view(q.state));
    fmt::format_to(std::back_inserter(out), "; {} sent again since start)", q.duplicates);
  });
  // Either sign is enough: a message can come with no refused points, and a count can stand
  // without a message.
  if (e.rejected_points > 0 || !e.partial_success.empty()) {
    Row(out, "Refused by the collector", [&] {
      fmt::format_to(std::back_inserter(out), "{} points since start", e.rejected_points);
      if (!e.partial_success.empty()) {
        out.append("; last: ");
        Text(out, e.partial_success);
      }
    });
  }
  Row(out, "Last clock step", [&] {
    if (!e.clock_step) {
      out.append("none");
      return;
    }
    // The direction is put into words and Age gets the absolute value, so a step of -2 seconds
    // reads "back by 2s".
    const double s = e.clock_step->seconds;
    fmt::format_to(std::back_inserter(out), "<span id=\"clock-step\">{} {} at ", s < 0 ? "back by" : "forward by",
                   Age(std::abs(s)));
    AppendTime(out, e.clock_step->at);
    out.append("</span>");
  });
  out.append("</dl>");
  if (!status.history.points.empty()) {
    out.append("<h2>The last hour</h2>\n");
    HistorySvg(out, status.history);
  }
  out.append("</section>\n<footer>Rendered ");
  // The time of rendering, not of the request: a page served from the cache shows when it was
  // made.
  AppendTime(out, Now());
  out.append(
      " from the last scan and export. The same as JSON: <a href=\"/statusz\">/statusz</a>.</footer>\n"
      "</body></html>\n");
  return out;
}

// Takes the header apart item by item, cutting each one off the front until nothing is left. For
// "br, gzip;q=0.5" the first item is passed over, and the second matches with a weight above zero,
// so the answer is true. An empty header gives false.
bool AcceptsGzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    std::string_view params;
    if (const size_t semi = item.find(';'); semi != std::string_view::npos) {
      params = item.substr(semi + 1);
      item = item.substr(0, semi);
    }
    item = StripBlanks(item);
    // A "*" stands for any encoding, so it counts as gzip here.
    if (!EqualsIgnoreAsciiCase(item, "gzip") && item != "*") continue;
    params = StripBlanks(params);
    if (StartsWithIgnoreAsciiCase(params, "q=")) {
      const std::string_view q = StripBlanks(params.substr(2));
      // "0", "0.", "0.0", "0.00", "0.000": refused.
      if (!q.empty() && q.find_first_not_of("0.") == std::string_view::npos) continue;
    }
    return true;
  }
  return false;
}

namespace {

void WriteBody(http::ResponseWriter& w, const http::Request& req, const std::shared_ptr<const std::string>& plain,
               const std::shared_ptr<const std::string>& gzip) {
  // Set on the uncompressed answer too, because a cache in between has to know that the body
  // depends on this request header.
  w.Header().Set("Vary", "Accept-Encoding");
  bool accepts = false;
  // The header may be sent several times, and one value that accepts gzip is enough.
  for (const std::string& v : req.header.Values("Accept-Encoding")) accepts = accepts || AcceptsGzip(v);
  // gzip is null when compression failed; the plain body then goes out without a Content-Encoding.
  if (accepts && gzip != nullptr) {
    w.Header().Set("Content-Encoding", "gzip");
    w.WriteShared(gzip);
  } else {
    w.WriteShared(plain);
  }
}

std::shared_ptr<const std::string> Share(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// `data` in the gzip format (for "Content-Encoding: gzip"), or null when zlib
// fails (the answer then goes out uncompressed).
std::shared_ptr<const std::string> ShareGzip(std::string_view data) {
  Result<std::string> gzip = ZlibCompress(data, ZlibFormat::kGzip, kZlibDefaultLevel);
  if (!gzip.ok()) return nullptr;
  return Share(std::move(*gzip));
}

}  // namespace

StatusCache::StatusCache(std::function<ServiceStatus()> snapshot, std::function<uint64_t()> generation,
                         StatusPageOptions options, std::chrono::nanoseconds max_age)
    : snapshot_(std::move(snapshot)), generation_(std::move(generation)), options_(options), max_age_(max_age) {}

bool StatusCache::Current(const RenderedStatus& r, uint64_t generation,
                          std::chrono::steady_clock::time_point now) const {
  // Both conditions must hold. The age limit makes a rendering expire even when the generation
  // stands still, and with a limit of zero none would ever count as current.
  return r.generation == generation && now - r.rendered_at < max_age_;
}

std::shared_ptr<const RenderedStatus> StatusCache::Get() {
  // Without a generation function the number is constantly 0, and age alone decides when to render
  // again.
  const uint64_t generation = generation_ ? generation_() : 0;
  // Monotonic time, so a step of the wall clock neither expires a rendering nor prolongs its life.
  const auto now = SystemClocks().Monotonic();
  {
    // Held just long enough to check and copy the pointer. Requests that find a current rendering
    // therefore do not wait while another thread renders.
    MutexLock lock(mu_);
    if (rendered_ && Current(*rendered_, generation, now)) return rendered_;
  }
  // Lets one thread render at a time, so a burst of requests after a change does not start the
  // same work in parallel.
  MutexLock render_lock(render_mu_);
  {
    // Another thread may have rendered while this one waited.
    MutexLock lock(mu_);
    // Reads the clock again, because now was taken before a wait that may have been long.
    if (rendered_ && Current(*rendered_, generation, SystemClocks().Monotonic())) return rendered_;
  }
  // The generation is read before the snapshot: a change in between only
  // makes the next request render again.
  auto r = std::make_shared<RenderedStatus>();
  // One snapshot feeds both forms, so the page and the JSON document describe the same moment.
  const ServiceStatus status = snapshot_();
  r->json = Share(EncodeStatusResponse(status));
  r->html = Share(RenderStatusPage(status, options_));
  r->json_gzip = ShareGzip(*r->json);
  r->html_gzip = ShareGzip(*r->html);
  r->generation = generation;
  // Stamped after the work, so the time spent rendering does not count towards the age limit.
  r->rendered_at = SystemClocks().Monotonic();
  MutexLock lock(mu_);
  // Replaces only the cache's own reference; a request still writing the previous rendering keeps
  // it alive through its own pointer. The return value is copied before the lock is released.
  rendered_ = std::move(r);
  return rendered_;
}

Error RegisterStatusRoutes(Router& router, std::function<ServiceStatus()> snapshot,
                           std::function<uint64_t()> generation, StatusPageOptions options) {
  // Captured by both handlers below, which keeps the cache alive after this function returns and
  // lets one rendering serve both routes.
  auto cache = std::make_shared<StatusCache>(std::move(snapshot), std::move(generation), options);
  RouteGroup rg;
  // Uses the same path and route name as RegisterStatusRoute, so a router needs one or the other.
  // The difference is that the body here comes from the cache.
  rg.WithHandlerFunc("/statusz", "GET", "statusz", [cache](http::ResponseWriter& w, const http::Request& req) {
    const std::shared_ptr<const RenderedStatus> r = cache->Get();
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Cache-Control", "no-store");
    WriteBody(w, req, r->json, r->json_gzip);
  });
  rg.WithHandlerFunc("/status", "GET", "status", [cache](http::ResponseWriter& w, const http::Request& req) {
    const std::shared_ptr<const RenderedStatus> r = cache->Get();
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    // Forbids everything that is not listed. Inline styles are allowed because the page carries
    // its own style element, and the history drawing works because it is markup. A script, image
    // or font added to the page would be blocked until the policy names it.
    w.Header().Set("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                   "form-action 'none'; frame-ancestors 'none'");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    WriteBody(w, req, r->html, r->html_gzip);
  });
  // Sends visitors of the bare port to the page. The small body gives clients that do not follow
  // redirects a link to use.
  rg.WithHandlerFunc("/", "GET", "status-root", [](http::ResponseWriter& w, const http::Request&) {
    w.Header().Set("Location", "/status");
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(302);
    w.Write("<a href=\"/status\">/status</a>\n");
  });
  return router.RegisterGroup(rg);
}

}  // namespace vorlap::qv_health
