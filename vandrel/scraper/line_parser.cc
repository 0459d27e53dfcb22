#include "vandrel/scraper/line_parser.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/base/ascii.h"
#include "platform/base/num_error.h"
#include "platform/base/parse_float.h"
#include "platform/base/parse_int.h"
#include "vandrel/scraper/line_grammar.h"
#include "vandrel/scraper/line_parts.h"
#include "vandrel/time_point.h"

namespace vorlap::vandrel::scraper {

const Error& ErrInvalidFileLine = *new Error("invalid metric file line");
const Error& ErrUnsupportedMetricType = *new Error("unsupported metric type");
const Error& ErrMismatchOrBadMetric = *new Error("mismatch type stored metric or bad metric creation");

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

bool IsTrimmedFromTitle(char c) { return c == '.' || c == '-' || c == '_' || c == ' '; }
bool IsReplacedInTitle(char c) { return c == '/' || c == '*' || c == '#' || c == '$'; }

std::string_view TrimTitle(std::string_view s) {
  while (!s.empty() && IsTrimmedFromTitle(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimmedFromTitle(s.back())) s.remove_suffix(1);
  return s;
}

Error NotStored(std::string_view kind) {
  return Error::Wrap(ErrMismatchOrBadMetric, fmt::format("%w: {} metric from line not stored", kind));
}

// Converts the value text with `parse` (its error is returned as is) and the
// threshold text the same way (a threshold that does not convert is ignored;
// an absent one is not even tried), then fills the threshold while unset and
// stores the value.
template <typename MetricKind, typename Parse>
Error StoreNumber(MetricKind& metric, std::string_view value_text, std::string_view threshold_text, Parse parse) {
  auto value = parse(value_text);
  if (!value.ok()) return value.error();
  if (!threshold_text.empty()) {
    if (auto threshold = parse(threshold_text); threshold.ok()) metric.WithThreshold(*threshold);
  }
  metric.SetValue(*value);
  return Error();
}

// Lower case of `s` for the state lookup, into `buffer`; false when the result
// would not fit (then it names no state anyway). ASCII letters fold, and so do
// the two characters whose lower case is an ASCII letter: KELVIN SIGN (U+212A)
// to "k" and LATIN CAPITAL LETTER I WITH DOT ABOVE (U+0130) to "i". Every
// other byte is kept, which can never make a state name.
template <size_t N>
bool LowerForState(std::string_view s, char (&buffer)[N], std::string_view& out) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (n == N) return false;
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      c = AsciiToLower(c);
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      c = 'k';
      i += 2;
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      c = 'i';
      i += 1;
    }
    buffer[n++] = c;
  }
  out = std::string_view(buffer, n);
  return true;
}

// Seconds and nanoseconds of a timestamp text: an integer count of seconds
// (any int64), or, with a ".", a float whose magnitude must stay below 2^63.
Result<TimePoint> parseTimestamp(std::string_view s) {
  if (s.find('.') == std::string_view::npos) {
    Result<int64_t> sec = ParseInt(s, 10, 64);
    if (!sec.ok()) return sec.error();
    return TimePoint::FromUnix(*sec, 0, TimePoint::Zone::kLocal);
  }
  Result<double> f = ParseFloat(s);
  if (!f.ok()) return f.error();
  const double x = *f;
  if (!(std::fabs(x) < kTwoTo63)) return NumRangeError(s);
  const auto sec = static_cast<int64_t>(x);  // truncates toward zero; exact in range
  const auto nsec = static_cast<int64_t>((x - static_cast<double>(sec)) * 1e9);
  return TimePoint::FromUnix(sec, nsec, TimePoint::Zone::kLocal);
}

}  // namespace

std::string_view cleanTitle(std::string_view title, std::string& buffer) {
  bool needs_rewrite = false;
  for (size_t i = 0; i < title.size() && !needs_rewrite; ++i) {
    needs_rewrite = IsReplacedInTitle(title[i]) || (title[i] == '_' && i + 1 < title.size() && title[i + 1] == '_');
  }
  if (!needs_rewrite) return TrimTitle(title);
  buffer.clear();
  for (char c : title) {
    if (IsReplacedInTitle(c)) c = '_';
    if (c == '_' && !buffer.empty() && buffer.back() == '_') continue;
    buffer.push_back(c);
  }
  return TrimTitle(buffer);
}

Result<uint64_t> parseNumber(std::string_view s) {
  if (s.find('.') == std::string_view::npos) return ParseUint(s, 10, 64);
  Result<double> f = ParseFloat(s);
  if (!f.ok()) return f.error();
  // A count cannot be negative or pass 2^64 - 1: such a value is an error
  // rather than a wrapped or clamped count. The text holds a ".", so it is
  // never NaN or infinite.
  const double whole = std::trunc(*f);
  if (whole < 0 || whole >= kTwoTo64) return NumRangeError(s);
  return static_cast<uint64_t>(whole);
}

Error newLineParts(std::string_view line, lineParts& parts) {
  LineGroups groups;
  if (!ScanLine(line, groups)) return Error("cannot match line to regexp");
  parts.check = groups.check;
  parts.title = cleanTitle(groups.title, parts.titleBuffer_);
  parts.subtitle = cleanTitle(groups.subtitle, parts.subtitleBuffer_);
  parts.multi = groups.multi;
  parts.metricType = ParseMetricType(groups.type);
  parts.valueStr = groups.value;
  parts.thresholdStr = groups.threshold;
  parts.unit = ParseUnit(groups.unit);
  parts.rate = ParseRate(groups.rate);
  return Error();
}

Error lineParts::validate() const {
  if (metricType == MetricUnknown) {
    return Error::Wrap(ErrInvalidFileLine, fmt::format("%w: unknown metric type: {}", metricType));
  }
  if (rate != NoRate && metricType != MetricRate) {
    return Error::Wrap(ErrInvalidFileLine, fmt::format("%w: rate found but metric type is not rate, but {}", metricType));
  }
  if (subtitle.empty() != multi.empty()) {
    return Error::Wrap(ErrInvalidFileLine,
                       "%w: incorrect definition of multi metric: subtitle and / or multi are missing");
  }
  return Error();
}

Error lineParts::parse(Store& store) const {
  switch (metricType) {
    case MetricGauge: return handleGauge(store);
    case MetricRate: return handleRate(store);
    case MetricString: return handleString(store);
    case MetricState: return handleState(store);
    case MetricTimestamp: return handleTimestamp(store);
    default:
      return Error::Wrap(ErrUnsupportedMetricType,
                         fmt::format("%w: metric type {} not supported for unmarshalling", metricType));
  }
}

Error lineParts::handleGauge(Store& store) const {
  const std::shared_ptr<GaugeMetric> metric = store.Gauge(check, title, subtitle);
  if (!metric) return NotStored("gauge");
  metric->WithUnit(unit);
  return StoreNumber(*metric, valueStr, thresholdStr, ParseFloat);
}

Error lineParts::handleRate(Store& store) const {
  const std::shared_ptr<RateMetric> metric = store.Rate(check, title, subtitle);
  if (!metric) return NotStored("rate");
  metric->WithUnit(unit).WithRate(rate);
  return StoreNumber(*metric, valueStr, thresholdStr, parseNumber);
}

Error lineParts::handleString(Store& store) const {
  const std::shared_ptr<StringMetric> metric = store.String(check, title, subtitle);
  if (!metric) return NotStored("string");
  metric->SetValueFrom(valueStr);
  return Error();
}

Error lineParts::handleState(Store& store) const {
  const std::shared_ptr<StateMetric> metric = store.State(check, title, subtitle);
  if (!metric) return NotStored("state");
  char buffer[16];
  std::string_view lowered;
  metric->SetValue(LowerForState(valueStr, buffer, lowered) ? ParseState(lowered) : StateCritical);
  return Error();
}

Error lineParts::handleTimestamp(Store& store) const {
  const std::shared_ptr<TimestampMetric> metric = store.Timestamp(check, title, subtitle);
  if (!metric) return NotStored("timestamp");
  Result<TimePoint> value = parseTimestamp(valueStr);
  if (!value.ok()) return value.error();
  metric->WithUnit(unit);
  metric->SetValue(*value);
  return Error();
}

Error UnmarshalMetricsLine(std::string_view line, Store& store) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  lineParts parts;
  if (Error err = newLineParts(line, parts)) return err;
  if (Error err = parts.validate()) return err;
  return parts.parse(store);
}

}  // namespace vorlap::vandrel::scraper
