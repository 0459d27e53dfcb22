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

// How far ahead UnmarshalMetricsLineAt asks the memo to load a metric.
constexpr std::size_t kPrefetchLines = 4;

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
// an absent one, or one the metric could no longer take because its threshold
// is set, is not even tried), then fills the threshold while unset and stores
// the value.
template <typename MetricKind, typename Parse>
Error StoreNumber(MetricKind& metric, std::string_view value_text, std::string_view threshold_text, Parse parse) {
  auto value = parse(value_text);
  if (!value.ok()) return value.error();
  if (!threshold_text.empty() && IsZeroValue(metric.GetThreshold())) {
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

std::string_view TrimSpaces(std::string_view line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  return line;
}

// The value (and threshold, unit, rate) of a line, stored in its metric as
// each kind takes it.
Error ApplyGauge(GaugeMetric& metric, Unit unit, std::string_view value, std::string_view threshold) {
  metric.WithUnit(unit);
  return StoreNumber(metric, value, threshold, ParseFloat);
}

Error ApplyRate(RateMetric& metric, Unit unit, UnitRate rate, std::string_view value, std::string_view threshold) {
  metric.WithUnit(unit).WithRate(rate);
  return StoreNumber(metric, value, threshold, parseNumber);
}

Error ApplyString(StringMetric& metric, std::string_view value) {
  metric.SetValueFrom(value);
  return Error();
}

Error ApplyState(StateMetric& metric, std::string_view value) {
  char buffer[16];
  std::string_view lowered;
  metric.SetValue(LowerForState(value, buffer, lowered) ? ParseState(lowered) : StateCritical);
  return Error();
}

Error ApplyTimestamp(TimestampMetric& metric, Unit unit, std::string_view value) {
  Result<TimePoint> parsed = parseTimestamp(value);
  if (!parsed.ok()) return parsed.error();
  metric.WithUnit(unit);
  metric.SetValue(*parsed);
  return Error();
}

// The same for a metric known only by kind: `type` must be the kind of
// `metric` (the kind it was obtained from the store as).
Error Apply(Identifiable& metric, MetricType type, Unit unit, UnitRate rate, std::string_view value,
            std::string_view threshold) {
  switch (type) {
    case MetricGauge: return ApplyGauge(static_cast<GaugeMetric&>(metric), unit, value, threshold);
    case MetricRate: return ApplyRate(static_cast<RateMetric&>(metric), unit, rate, value, threshold);
    case MetricString: return ApplyString(static_cast<StringMetric&>(metric), value);
    case MetricState: return ApplyState(static_cast<StateMetric&>(metric), value);
    case MetricTimestamp: return ApplyTimestamp(static_cast<TimestampMetric&>(metric), unit, value);
    default: return NotStored(fmt::format("{}", type));  // never remembered
  }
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
  const std::string_view last = groups.subtitle.empty() ? groups.title : groups.subtitle;
  parts.head_ = line.substr(0, static_cast<std::size_t>(last.data() + last.size() - line.data()));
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

Error lineParts::parse(Store& store) const { return parseInto(store, nullptr); }

Error lineParts::parseInto(Store& store, std::shared_ptr<Identifiable>* stored) const {
  switch (metricType) {
    case MetricGauge: return handleGauge(store, stored);
    case MetricRate: return handleRate(store, stored);
    case MetricString: return handleString(store, stored);
    case MetricState: return handleState(store, stored);
    case MetricTimestamp: return handleTimestamp(store, stored);
    default:
      return Error::Wrap(ErrUnsupportedMetricType,
                         fmt::format("%w: metric type {} not supported for unmarshalling", metricType));
  }
}

Error lineParts::handleGauge(Store& store, std::shared_ptr<Identifiable>* stored) const {
  std::shared_ptr<GaugeMetric> metric = store.Gauge(check, title, subtitle);
  if (!metric) return NotStored("gauge");
  Error err = ApplyGauge(*metric, unit, valueStr, thresholdStr);
  if (stored != nullptr) *stored = std::move(metric);
  return err;
}

Error lineParts::handleRate(Store& store, std::shared_ptr<Identifiable>* stored) const {
  std::shared_ptr<RateMetric> metric = store.Rate(check, title, subtitle);
  if (!metric) return NotStored("rate");
  Error err = ApplyRate(*metric, unit, rate, valueStr, thresholdStr);
  if (stored != nullptr) *stored = std::move(metric);
  return err;
}

Error lineParts::handleString(Store& store, std::shared_ptr<Identifiable>* stored) const {
  std::shared_ptr<StringMetric> metric = store.String(check, title, subtitle);
  if (!metric) return NotStored("string");
  Error err = ApplyString(*metric, valueStr);
  if (stored != nullptr) *stored = std::move(metric);
  return err;
}

Error lineParts::handleState(Store& store, std::shared_ptr<Identifiable>* stored) const {
  std::shared_ptr<StateMetric> metric = store.State(check, title, subtitle);
  if (!metric) return NotStored("state");
  Error err = ApplyState(*metric, valueStr);
  if (stored != nullptr) *stored = std::move(metric);
  return err;
}

Error lineParts::handleTimestamp(Store& store, std::shared_ptr<Identifiable>* stored) const {
  std::shared_ptr<TimestampMetric> metric = store.Timestamp(check, title, subtitle);
  if (!metric) return NotStored("timestamp");
  Error err = ApplyTimestamp(*metric, unit, valueStr);
  if (stored != nullptr) *stored = std::move(metric);
  return err;
}

Error UnmarshalMetricsLine(std::string_view line, Store& store) {
  line = TrimSpaces(line);
  lineParts parts;
  if (Error err = newLineParts(line, parts)) return err;
  if (Error err = parts.validate()) return err;
  return parts.parse(store);
}


Error UnmarshalMetricsLineAt(std::string_view line, Store& store, LineMemo& memo, std::size_t position) {
  // Lines come in position order: the metric a few lines on is loaded while
  // this one is read.
  memo.Prefetch(position + kPrefetchLines);
  line = TrimSpaces(line);
  std::size_t head_size = 0;
  if (const LineMemo::Found* found = memo.Find(position, line, &head_size)) {
    // The same head: the same groups up to the title or subtitle, the same
    // checks passed and the same metric in the store; the line matches if
    // and only if the rest does.
    std::string_view value;
    std::string_view threshold;
    if (ScanLineTail(line.substr(head_size), value, threshold)) {
      return Apply(*found->metric, found->type, found->unit, found->rate, value, threshold);
    }
  }
  lineParts parts;
  Error err = newLineParts(line, parts);
  if (!err) err = parts.validate();
  std::shared_ptr<Identifiable> stored;
  if (!err) err = parts.parseInto(store, &stored);
  if (stored) {
    memo.Remember(position, parts.head_, {stored.get(), parts.metricType, parts.unit, parts.rate});
  } else {
    memo.Forget(position);
  }
  return err;
}

}  // namespace vorlap::vandrel::scraper
