/*
 * Runs one spool file through the scraper's reader and appends a verdict for each line it hands
 * over to the caller's string. The callback given to ReadLines classifies the line, passes a
 * metric line to the service's parser with a store that lives for one CheckFile call, then looks
 * the metric up again and prints what the store now holds rather than what the line says. The
 * notes come from comparing the raw groups, the cleaned parts and the kind. Line number, counts
 * and first lines are shared between callback runs, so file order matters. Read errors and the
 * summary follow once ReadLines returns.
 */
#include "tools/spool_check.h"

#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/scrapers/export_mapping.h"
#include "internal/scrapers/line_rejection.h"
#include "platform/base/parse_float.h"
#include "platform/base/quote.h"
#include "platform/base/time.h"
#include "platform/otel/meter_provider.h"
#include "vandrel/rate_metric.h"
#include "vandrel/simple_metric.h"
#include "vandrel/store.h"
#include "vandrel/scraper/line_grammar.h"
#include "vandrel/scraper/line_parser.h"
#include "vandrel/scraper/line_parts.h"

namespace vorlap::tools {

namespace {

using internal::scrapers::SpoolReader;
using vandrel::MetricType;

// Detail lines start with these blanks; verdicts, warnings and the summary start with the file's
// label instead.
constexpr std::string_view kIndent = "    ";
constexpr std::string_view kNone = "(none)";

// A value as it is written in the report: bare when it is printable ASCII
// without blanks, quotes or backslashes, else double-quoted with escapes.
void AppendValue(std::string& out, std::string_view v) {
  // An empty value is not bare, so it goes to AppendQuoted instead of leaving no trace in the
  // report.
  bool bare = !v.empty();
  for (char c : v) {
    // Bytes from 0x80 up are caught whether char is signed or not: as negative numbers by the
    // first test, as large ones by the second.
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\') bare = false;
  }
  if (bare) {
    out.append(v);
  } else {
    AppendQuoted(out, v);
  }
}

// A line as it is written in the report: as it is, or double-quoted with
// escapes when it holds a control character (a tab, for one) or a byte
// outside printable ASCII, so that nothing invisible hides in it.
void AppendLine(std::string& out, std::string_view line) {
  // A blank (0x20) passes, so an ordinary line stays unquoted, while "app gauge x 5", a tab and
  // "10" comes out quoted with \t. The casts make both bounds mean the same for signed and
  // unsigned char.
  for (char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      AppendQuoted(out, line);
      return;
    }
  }
  out.append(line);
}

// Writes the separating blank itself, so callers put none between fields. Pass quote=false only
// for text built here: a timestamp such as "1733472126.5 (2024-12-06T08:02:06.5Z)" holds a blank
// and would otherwise be quoted.
void AppendField(std::string& out, std::string_view name, std::string_view value, bool quote = true) {
  out.push_back(' ');
  out.append(name);
  out.push_back('=');
  if (value.empty()) {
    out.append(kNone);
  } else if (quote) {
    AppendValue(out, value);
  } else {
    out.append(value);
  }
}

// Shortest text that reads back as the same double; NaN and the infinities
// the way the service writes them.
std::string FloatText(double v) {
  // Only NaN differs from itself. These three tests must come before the format call, because fmt
  // would write nan, inf and -inf.
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "+Inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-Inf";
  return fmt::format("{}", v);
}

// "1733472126.5 (2024-12-06T08:02:06.5Z)".
std::string TimeText(const vandrel::TimePoint& t) {
  std::string frac;
  // The nanoseconds are padded to nine digits before the zeros at the end go: 500000000 becomes
  // ".500000000", then ".5". As the number is not zero, a digit remains and the dot is never
  // stripped.
  if (t.Nanos() != 0) {
    frac = fmt::format(".{:09d}", t.Nanos());
    while (frac.back() == '0') frac.pop_back();
  }
  // Whole seconds in UTC end in "Z"; anything else is the plain count of a
  // time the C library cannot break down.
  std::string utc = FormatRFC3339(Time{t.Unix(), 0}, TextZone::kUtc, SubSecond::kNone);
  if (utc.empty() || utc.back() != 'Z') return fmt::format("{}{}", t.Unix(), frac);
  // The fraction goes in front of the final Z: "08:02:06Z" with ".5" becomes "08:02:06.5Z".
  utc.insert(utc.size() - 1, frac);
  return fmt::format("{}{} ({})", t.Unix(), frac, utc);
}

// One flat shape for metrics of different kinds, with the texts ready to print. An empty threshold
// means there is none to show, and AppendField turns it into "(none)".
struct MetricView {
  std::string value;
  std::string threshold;
  vandrel::Unit unit = vandrel::NoUnit;
  vandrel::UnitRate rate = vandrel::NoRate;
  bool value_set = false;
};

// T is deduced from the record passed in, so one body serves each kind that ViewOf handles.
template <typename T>
void FillCommon(const vandrel::GenericMetric<T>& m, MetricView& view) {
  view.unit = m.GetUnit();
  view.rate = m.GetRate();
  view.value_set = m.IsValueSet();
}

MetricView ViewOf(const vandrel::Identifiable& metric) {
  MetricView view;
  // Each kind is made by its own record, so the kind tells the record.
  switch (metric.GetMetricType()) {
    case vandrel::MetricGauge: {
      const auto& g = static_cast<const vandrel::GaugeMetric&>(metric);
      FillCommon(g, view);
      view.value = FloatText(g.GetValue());
      // A zero threshold counts as no threshold here and in the rate case below, so the report
      // shows "(none)" for it.
      if (!vandrel::IsZeroValue(g.GetThreshold())) view.threshold = FloatText(g.GetThreshold());
      break;
    }
    case vandrel::MetricRate: {
      const auto& r = static_cast<const vandrel::RateMetric&>(metric);
      FillCommon(r, view);
      view.value = fmt::format("{}", r.GetValue());
      if (r.GetThreshold() != 0) view.threshold = fmt::format("{}", r.GetThreshold());
      break;
    }
    case vandrel::MetricString: {
      const auto& st = static_cast<const vandrel::StringMetric&>(metric);
      FillCommon(st, view);
      // Text from the file is copied as it is; CheckFile quotes it where needed when it prints the
      // value.
      view.value = st.GetValue();
      break;
    }
    case vandrel::MetricState: {
      const auto& st = static_cast<const vandrel::StateMetric&>(metric);
      FillCommon(st, view);
      // Shows the name and the number of the state the word was read as, such as "crit(6)" for the
      // word degraded.
      view.value = fmt::format("{}({})", vandrel::String(st.GetValue()), static_cast<int64_t>(st.GetValue()));
      break;
    }
    case vandrel::MetricTimestamp: {
      const auto& t = static_cast<const vandrel::TimestampMetric&>(metric);
      FillCommon(t, view);
      view.value = TimeText(t.GetValue());
      break;
    }
    // Any other kind leaves the value empty and the unit and rate at their defaults, which the
    // report prints without failing.
    default:
      break;
  }
  return view;
}

// The metric a line of kind `type` stored under (check, title, subtitle): the
// last one in list order, which is the newest of equal titles.
std::shared_ptr<vandrel::Identifiable> FindStored(const vandrel::Store& store, std::string_view check,
                                                  MetricType type, std::string_view title,
                                                  std::string_view subtitle) {
  std::shared_ptr<vandrel::Identifiable> found;
  for (const auto& m : store.GetGenericMetrics(check)) {
    // The loop goes on after a match, so that a later one replaces it. Title and subtitle must be
    // the cleaned ones from the line parts; those written in the line may differ from the stored
    // names.
    if (m->GetMetricType() == type && m->GetName() == title && m->GetSubtitle() == subtitle) found = m;
  }
  // Null when nothing matches, which CheckFile treats as a rejection.
  return found;
}

}  // namespace

// The vehicle number only goes into the printed export attributes; no verdict depends on it.
SpoolChecker::SpoolChecker(std::string trein) : trein_(std::move(trein)) {}

// `out` is never cleared, so the reports of several files can follow each other in one string.
// Accepted and rejected need not add up to metric_lines: a "<<<stats>>>" line and a read error
// raise only the rejected count.
FileReport SpoolChecker::CheckFile(const std::string& path, std::string_view label, std::string& out) {
  FileReport report;
  std::unique_ptr<vandrel::Store> store = vandrel::NewStore();
  // The first line that stored each metric, by its key.
  std::map<std::tuple<std::string, int, std::string, std::string>, uint64_t> first_line;
  uint64_t line_no = 0;

  internal::scrapers::ReadOutcome outcome;
  const Error read_err = reader_.ReadLines(path, [&](std::string_view line) {
    // Counts skipped lines too, so the numbers in the report are the line numbers of the file.
    ++line_no;
    // The prefix is written before the line is classified, so every branch below has to finish the
    // entry and end it with a line feed.
    fmt::format_to(std::back_inserter(out), "{}:{}: ", label, line_no);
    // The match is on the line as read: a section header with a blank in front is taken as a
    // metric line and refused by the parser.
    switch (internal::scrapers::ClassifySpoolLine(line)) {
      case internal::scrapers::SpoolLine::kStats:
        ++report.rejected;
        fmt::format_to(std::back_inserter(out), "REJECTED: {}\n", internal::scrapers::kStatsLine);
        fmt::format_to(std::back_inserter(out),
                       "{}why     the service stops reading the file at this line and never reads a file of this "
                       "name again\n",
                       kIndent);
        return SpoolReader::Next::kStop;
      case internal::scrapers::SpoolLine::kEmpty:
        out.append("skipped: empty line\n");
        return SpoolReader::Next::kContinue;
      case internal::scrapers::SpoolLine::kHeader:
        fmt::format_to(std::back_inserter(out), "skipped: {} (section header)\n", internal::scrapers::kHeaderLine);
        return SpoolReader::Next::kContinue;
      case internal::scrapers::SpoolLine::kMetric:
        break;
    }

    ++report.metric_lines;
    // Only blanks are trimmed, so a leading tab stays and the line is refused. The trimmed text
    // serves the checker's own analysis; the parser gets the untrimmed line.
    std::string_view trimmed = line;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    vandrel::scraper::lineParts parts;
    // The parser reports only success or an error, so the line is split again here to learn the
    // check, kind and names for the lookup. `groups` holds the fields as written, `parts` the same
    // fields after cleaning; the notes at the end compare the two.
    const bool matched = !vandrel::scraper::newLineParts(trimmed, parts);
    vandrel::scraper::LineGroups groups;
    if (matched) vandrel::scraper::ScanLine(trimmed, groups);

    const Error err = vandrel::scraper::UnmarshalMetricsLine(line, *store);
    std::shared_ptr<vandrel::Identifiable> metric;
    // Looked up even after an error, because a line whose value does not convert, such as "app
    // gauge x abc", still leaves a metric in the store. It must come after the parser call, which
    // fills the store.
    if (matched) metric = FindStored(*store, parts.check, parts.metricType, parts.title, parts.subtitle);

    std::string instrument;
    Error name_err;
    // A metric can be parsed and stored and still have a name that cannot be exported: "1app gauge
    // x 1" gives the instrument 1app_x, which starts with a digit.
    if (!err && metric) {
      instrument = internal::scrapers::InstrumentName(parts.check, *metric);
      name_err = otel::ValidateInstrumentName(instrument);
    }
    // Three causes, told apart below in this order: the parser's error, the refused instrument
    // name, and a metric that cannot be found. Past this block the line has matched and `metric`
    // is not null, and the code there relies on both.
    const bool rejected = err || !metric || name_err;
    out.append(rejected ? "REJECTED: " : "accepted: ");
    AppendLine(out, line);
    out.push_back('\n');
    if (rejected) {
      ++report.rejected;
      if (err) {
        fmt::format_to(std::back_inserter(out), "{}error   {}\n", kIndent, err.message());
        fmt::format_to(std::back_inserter(out), "{}why     {}\n", kIndent,
                       internal::scrapers::ExplainRejectedLine(err, trimmed, matched ? &parts : nullptr));
        if (metric && matched && (parts.metricType == vandrel::MetricGauge ||
                                  parts.metricType == vandrel::MetricRate ||
                                  parts.metricType == vandrel::MetricTimestamp)) {
          fmt::format_to(std::back_inserter(out),
                         "{}note    the metric exists all the same and keeps its previous value; without one "
                         "nothing is exported for it\n",
                         kIndent);
        }
      } else if (name_err) {
        fmt::format_to(std::back_inserter(out), "{}error   instrument {}: {}\n", kIndent, instrument,
                       name_err.message());
        fmt::format_to(std::back_inserter(out),
                       "{}why     the service never exports this metric: the check name must start with an "
                       "ASCII letter and <check>_<title> must be at most 255 characters\n",
                       kIndent);
      } else {
        fmt::format_to(std::back_inserter(out), "{}error   the metric was not stored\n", kIndent);
      }
      return SpoolReader::Next::kContinue;
    }
    ++report.accepted;

    // Read from the store, so an updated metric shows its older settings: after "app gauge:ms t 5
    // 10", the line "app gauge:B t 6 20" reports unit=ms, value=6 and threshold=10.
    const MetricView view = ViewOf(*metric);
    out.append(kIndent);
    // With the blank that AppendField adds, the fields start in the same column as the text after
    // export, error, why and note.
    out.append("metric ");
    AppendField(out, "check", parts.check);
    AppendField(out, "kind", vandrel::String(metric->GetMetricType()));
    AppendField(out, "title", metric->GetName());
    AppendField(out, "subtitle", metric->GetSubtitle());
    AppendField(out, "unit", vandrel::String(view.unit));
    AppendField(out, "rate", vandrel::String(view.rate));
    AppendField(out, "value", view.value, metric->GetMetricType() == vandrel::MetricString);
    AppendField(out, "threshold", view.threshold);
    out.push_back('\n');

    internal::scrapers::ExportedValue exported;
    // The recorded number can differ from the stored value: "app rate:B/s requests 1200" records 1
    // and carries 1200 as text, and the timestamp 1733472126.5 records 1733472126. If there is no
    // exported value, the line stays accepted and the export entry is left out.
    if (internal::scrapers::GetExportedValue(*metric, exported)) {
      fmt::format_to(std::back_inserter(out), "{}export  {} ({} gauge) records {} with", kIndent, instrument,
                     exported.is_int ? "int64" : "float64",
                     exported.is_int ? fmt::format("{}", exported.int_value) : FloatText(exported.float_value));
      for (const auto& [key, value] :
           internal::scrapers::ExportAttributes(internal::scrapers::FieldName(*metric), exported.text,
                                                vandrel::String(metric->GetMetricType()), trein_)) {
        AppendField(out, key, value);
      }
      out.push_back('\n');
    }

    // Notes on what the line asked for and did not get.
    auto note = [&](const std::string& text) { fmt::format_to(std::back_inserter(out), "{}note    {}\n", kIndent, text); };
    // The kind is part of the key, so a gauge and a rate of the same title are separate metrics.
    // The strings are copied because the map outlives this line.
    const auto key = std::make_tuple(std::string(parts.check), static_cast<int>(parts.metricType),
                                     std::string(parts.title), std::string(parts.subtitle));
    // try_emplace keeps the number already there, so a third line for the same metric still points
    // to the first, not the second.
    if (auto [it, added] = first_line.try_emplace(key, line_no); !added) {
      note(fmt::format("updates the metric of line {}: its unit, rate and threshold stay as first set", it->second));
    }
    // For "usage,/var" the raw subtitle is "/var" and the cleaned one "var", so the note shows
    // both titles, joined again with a comma when there is a subtitle.
    if (groups.title != parts.title || groups.subtitle != parts.subtitle) {
      note(fmt::format("title {:?} is read as {:?}", fmt::format("{}{}{}", groups.title,
                                                                 groups.subtitle.empty() ? "" : ",", groups.subtitle),
                       fmt::format("{}{}{}", parts.title, parts.subtitle.empty() ? "" : ",", parts.subtitle)));
    }
    if (parts.title.empty()) note("the title is empty after cleaning");
    // NoUnit alone would also fit a line without a unit; only with a raw text such as "kbps" does
    // it mean an unknown one. The rate test below works the same way.
    if (!groups.unit.empty() && parts.unit == vandrel::NoUnit) {
      note(fmt::format("unit {:?} is not a known unit and is dropped", groups.unit));
    }
    if (!groups.rate.empty() && parts.rate == vandrel::NoRate) {
      note(fmt::format("rate {:?} is not /s, /m or /h and is dropped", groups.rate));
    }
    const bool numeric = parts.metricType == vandrel::MetricGauge || parts.metricType == vandrel::MetricRate;
    // A threshold that is ignored does not reject the line: "app gauge x 5 abc" is accepted with
    // the value 5. Gauge and rate thresholds are tried with different converters, so the kind is
    // checked first.
    if (!parts.thresholdStr.empty()) {
      if (!numeric) {
        note(fmt::format("a threshold is ignored for the kind {}", vandrel::String(parts.metricType)));
      } else if (parts.metricType == vandrel::MetricGauge ? !ParseFloat(parts.thresholdStr).ok()
                                                          : !vandrel::scraper::parseNumber(parts.thresholdStr).ok()) {
        note(fmt::format("threshold {:?} does not convert and is ignored", parts.thresholdStr));
      }
    }
    // An unknown unit has had its note above, so it is left out here to avoid saying both that it
    // is dropped and that it is kept.
    if (!groups.unit.empty() && !numeric && parts.unit != vandrel::NoUnit) {
      note(fmt::format("a unit is kept but never written or exported for the kind {}",
                       vandrel::String(parts.metricType)));
    }
    return SpoolReader::Next::kContinue;
  }, nullptr, internal::scrapers::ReadOptions{}, &outcome);

  // Entries for lines read before the error are already in the report and stay counted.
  if (read_err) {
    ++report.rejected;
    fmt::format_to(std::back_inserter(out), "{}: REJECTED: {}\n", label, read_err.message());
    // The cause is told from the message text alone. If the reader words its length error
    // differently, the report falls back to the advice on file permissions.
    fmt::format_to(std::back_inserter(out), "{}why     {}\n", kIndent,
                   read_err.message().find(" is longer than ") == std::string::npos
                       ? "the service cannot read this file; it runs as an unprivileged user, so make spool files "
                         "regular files readable by every user (mode 0644)"
                       : "a line may hold at most 65,536 bytes with its line feed; the service stops "
                                  "reading the file here: the lines before count, the rest is not read");
  }
  // Given only when reading was neither cut short by an error nor stopped by "<<<stats>>>". It
  // raises no counter, so the file still passes.
  if (!read_err && outcome.last_line_unterminated && !outcome.stopped) {
    fmt::format_to(std::back_inserter(out),
                   "{}: warning: the last line has no line feed\n"
                   "{}why     the service reads it, but a line without its line feed is what a file read while it "
                   "is being written ends in; write a temporary file and rename it over the spool file\n",
                   label, kIndent);
  }
  // Written after a read error too: a missing file ends with 0 metric lines, 0 accepted, 1
  // rejected.
  fmt::format_to(std::back_inserter(out), "{}: {} metric lines, {} accepted, {} rejected\n", label,
                 report.metric_lines, report.accepted, report.rejected);
  return report;
}

}  // namespace vorlap::tools
