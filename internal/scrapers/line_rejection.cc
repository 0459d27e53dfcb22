/*
 * Turns a parser error about a metric line into a sentence for whoever wrote the line. One entry
 * point takes the raw line, trims it and matches it against the line form again; the other takes
 * the result of that match. Without a match the line is split into fields and the first wrong one
 * is named; with a match the error's kind decides, and what remains is explained as a value that
 * does not fit its metric type. No state is kept between calls.
 */
#include "internal/scrapers/line_rejection.h"

#include <string>
#include <vector>

#include "vandrel/enums.h"
#include "vandrel/scraper/line_parser.h"

namespace vorlap::internal::scrapers {

namespace {

// An empty string fails, which is how a missing name or an empty subtitle is caught. The ranges
// are written out to accept ASCII only, whatever the locale.
bool AllOf(std::string_view s, std::string_view allowed_extra) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && allowed_extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// An empty string passes, unlike in AllOf: "rate:/s" has no unit between the colon and the slash
// and is still well formed.
bool AllLetters(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Checks the form only, so an unknown kind such as "foo:ms" passes. In "multi,rate:B/s" the prefix
// is cut off, then "rate", "B" and "s" are checked in turn.
bool IsKindField(std::string_view k) {
  if (k.starts_with("multi,")) k.remove_prefix(6);
  const size_t colon = k.find(':');
  if (!AllOf(k.substr(0, colon), "_-.")) return false;
  if (colon == std::string_view::npos) return true;
  std::string_view rest = k.substr(colon + 1);
  const size_t slash = rest.find('/');
  const std::string_view unit = rest.substr(0, slash);
  if (!AllLetters(unit)) return false;
  // A slash needs at least one letter after it: "rate:B/s" passes, "rate:B/" does not.
  return slash == std::string_view::npos || (slash + 1 < rest.size() && AllLetters(rest.substr(slash + 1)));
}

// Why a line (spaces at both ends removed) does not have the line's form.
std::string ExplainNoMatch(std::string_view line) {
  // Must come before the splitting, which skips tabs as blanks and would lose this reason.
  if (line.starts_with('\t')) return "a line must not start with a tab";
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    const size_t start = line.find_first_not_of(" \t", i);
    if (start == std::string_view::npos) break;
    // The value (fourth field) runs up to the next space; tabs belong to it.
    const size_t end = line.find_first_of(fields.size() == 3 ? " " : " \t", start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    i = end == std::string_view::npos ? line.size() : end;
  }
  // Every later check indexes the first four fields and relies on this one.
  if (fields.size() < 4) return "a metric line needs at least four fields: check, kind, title and value";
  if (!AllOf(fields[0], "_-.")) return "the check name may hold only ASCII letters, digits, \"_\", \"-\" and \".\"";
  if (!IsKindField(fields[1])) {
    return "the kind field must read [multi,]kind[:unit][/rate], e.g. gauge:ms, rate:B/s, multi,gauge:GB";
  }
  const std::string_view title = fields[2];
  const size_t comma = title.find(',');
  // In "usage,/var" both halves are checked. "usage," fails on its empty second half, and a second
  // comma fails because it is not an allowed character.
  if (!AllOf(title.substr(0, comma), "_-.$/*#") ||
      (comma != std::string_view::npos && !AllOf(title.substr(comma + 1), "_-.$/*#"))) {
    return "the title may hold only ASCII letters, digits and \"_\", \"-\", \".\", \"$\", \"/\", \"*\", \"#\", "
           "and one comma before a subtitle";
  }
  // Checked after the first three fields, so that a mistake in one of those is named first.
  if (fields.size() > 5) {
    return "a line has at most five fields: check, kind, title, value, threshold (a value holds no blank)";
  }
  if (fields.size() == 5 && !AllOf(fields[4], "_-.")) {
    return "the threshold may hold only ASCII letters, digits, \"_\", \"-\" and \".\"";
  }
  return "the line does not have the form: check kind[:unit[/rate]] title[,subtitle] value [threshold]";
}

std::string ExplainValueError(vandrel::MetricType type) {
  switch (type) {
    case vandrel::MetricGauge:
      return "a gauge value is a floating-point number: 12.5, -3, 1e3, 1_000.5, 0x1.8p1, inf, NaN "
             "(no blanks or tabs, within the range of a 64-bit float)";
    case vandrel::MetricRate:
      return "a counter is digits only (no sign) up to 18446744073709551615, or a number with a point, "
             "cut to its whole part, that is not negative";
    case vandrel::MetricTimestamp:
      return "a timestamp is Unix seconds: digits with an optional sign, or a number with a point";
    default:
      return "the value does not convert";
  }
}

}  // namespace

std::string ExplainRejectedLine(const Error& err, std::string_view trimmed, const vandrel::scraper::lineParts* parts) {
  using namespace vandrel::scraper;
  // Everything below may use parts, and only lines that have the form get there.
  if (parts == nullptr) return ExplainNoMatch(trimmed);
  const std::string& msg = err.message();
  if (Is(err, ErrInvalidFileLine)) {
    // Both searches depend on the wording of the parser's messages; a text that matches neither
    // gets the sentence about "multi," and the subtitle.
    if (msg.find("unknown metric type") != std::string::npos) {
      return "the kind must be one of gauge, rate, string, state, timestamp, in small letters";
    }
    if (msg.find("rate found") != std::string::npos) return "a rate (/s, /m, /h) belongs only to the kind rate";
    return "\"multi,\" before the kind and a subtitle after the title go together; a subtitle made only of "
           "\"/\", \"*\", \"#\", \"$\", \"_\", \".\", \"-\" counts as missing";
  }
  if (Is(err, ErrUnsupportedMetricType)) return "histogram and stats lines are not read by the service";
  if (Is(err, ErrMismatchOrBadMetric)) return "the metric store refused the metric's name";
  return ExplainValueError(parts->metricType);
}


std::string ExplainRejectedLine(std::string_view line, const Error& err) {
  // Only spaces are removed. A leading tab has to survive, because ExplainNoMatch names it as the
  // reason.
  std::string_view trimmed = line;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  vandrel::scraper::lineParts parts;
  // newLineParts returns an error when the line does not match; parts is passed on only when it
  // was filled.
  const bool matched = !vandrel::scraper::newLineParts(trimmed, parts);
  return ExplainRejectedLine(err, trimmed, matched ? &parts : nullptr);
}

}  // namespace vorlap::internal::scrapers
