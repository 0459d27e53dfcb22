/*
 * Checks the OTLP encoder by building small collections by hand, encoding them and reading the
 * bytes back with the generated protobuf classes, which judge the wire form independently. Tests
 * of content parse one encoded request through a shared helper, while tests of shifting and
 * splitting work on requests already encoded or on the list of requests a split gives. Where
 * points may be spread over several requests, they are flattened to strings, so that a lost,
 * repeated or reordered point shows in a single comparison. One test also compares the bytes
 * themselves with the generated serialization.
 */
#include "platform/otel/otlp_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"

namespace vorlap::otel {
namespace {

namespace collector_pb = opentelemetry::proto::collector::metrics::v1;
namespace metrics_pb = opentelemetry::proto::metrics::v1;

// The values that look like numbers are text as well: "12.500000" and "4711" must come back as
// string values, not as numeric ones.
const AttributeSet kFive{{"overwrite_field_name", "latency"},
                         {"overwrite_field_value", "12.500000"},
                         {"trein", "4711"},
                         {"type", "gauge"},
                         {"destination", "legacy"}};

// Two gauges in one scope, one of each value type. Their start times differ (100 and 150) while
// the collection time is 200 for both, so a point encoded with the other metric's start time is
// noticed. The kind is left at its default; tests that need a counter change it on the second
// metric.
ResourceMetrics Sample() {
  ResourceMetrics rm;
  rm.resource.attributes = AttributeSet{{"service.name", "unknown_service:vorlap"}};
  ScopeMetrics& sm = rm.scope_metrics.emplace_back();
  sm.scope.name = "korvel/legacy/vorlap";
  MetricData& f = sm.metrics.emplace_back();
  f.name = "app_latency";
  f.description = "app_latency";
  f.value_type = ValueType::kDouble;
  f.start_time_unix_nano = 100;
  f.time_unix_nano = 200;
  // A point has a field for each value type, and the metric's value_type picks the one that is
  // encoded: here 12.5 goes on the wire and the integer 0 does not.
  f.points.push_back(NumberPoint{kFive, 12.5, 0});
  MetricData& i = sm.metrics.emplace_back();
  i.name = "app_state";
  i.value_type = ValueType::kInt64;
  i.start_time_unix_nano = 150;
  i.time_unix_nano = 200;
  i.points.push_back(NumberPoint{AttributeSet{{"type", "state"}}, 0, -3});
  return rm;
}

// Encodes and reads the bytes back with the generated classes (whose parser
// also verifies that every string is valid UTF-8).
collector_pb::ExportMetricsServiceRequest EncodeAndParse(const ResourceMetrics& rm) {
  std::string bytes;
  EncodeExportRequest(rm, &bytes);
  collector_pb::ExportMetricsServiceRequest req;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot be
  // used in a function that returns one. After a failed parse the caller goes on with whatever was
  // read.
  EXPECT_TRUE(req.ParseFromString(bytes));
  return req;
}

TEST(OtlpEncodingTest, GaugesBecomeNumberPoints) {
  const collector_pb::ExportMetricsServiceRequest req = EncodeAndParse(Sample());

  // The sizes are asserted before each indexed access, so a missing element ends the test instead
  // of reading past the end of a repeated field.
  ASSERT_EQ(req.resource_metrics_size(), 1);
  const auto& rm = req.resource_metrics(0);
  ASSERT_EQ(rm.resource().attributes_size(), 1);
  EXPECT_EQ(rm.resource().attributes(0).key(), "service.name");
  EXPECT_EQ(rm.resource().attributes(0).value().string_value(), "unknown_service:vorlap");
  ASSERT_EQ(rm.scope_metrics_size(), 1);
  EXPECT_EQ(rm.scope_metrics(0).scope().name(), "korvel/legacy/vorlap");
  ASSERT_EQ(rm.scope_metrics(0).metrics_size(), 2);

  const metrics_pb::Metric& f = rm.scope_metrics(0).metrics(0);
  EXPECT_EQ(f.name(), "app_latency");
  EXPECT_EQ(f.description(), "app_latency");
  ASSERT_TRUE(f.has_gauge());
  ASSERT_EQ(f.gauge().data_points_size(), 1);
  const metrics_pb::NumberDataPoint& fp = f.gauge().data_points(0);
  // The value is a protobuf oneof, so the case must be checked too: reading as_double from a point
  // that holds as_int would just give 0.
  EXPECT_EQ(fp.value_case(), metrics_pb::NumberDataPoint::kAsDouble);
  EXPECT_EQ(fp.as_double(), 12.5);
  EXPECT_EQ(fp.start_time_unix_nano(), 100u);
  EXPECT_EQ(fp.time_unix_nano(), 200u);
  ASSERT_EQ(fp.attributes_size(), 5);
  // Collected in a map so that the comparison does not depend on the order in which the attributes
  // were written.
  std::map<std::string, std::string> attrs;
  for (const auto& kv : fp.attributes()) attrs[kv.key()] = kv.value().string_value();
  EXPECT_EQ(attrs, (std::map<std::string, std::string>{{"destination", "legacy"},
                                                       {"overwrite_field_name", "latency"},
                                                       {"overwrite_field_value", "12.500000"},
                                                       {"trein", "4711"},
                                                       {"type", "gauge"}}));

  const metrics_pb::Metric& i = rm.scope_metrics(0).metrics(1);
  ASSERT_EQ(i.gauge().data_points_size(), 1);
  EXPECT_EQ(i.gauge().data_points(0).value_case(), metrics_pb::NumberDataPoint::kAsInt);
  EXPECT_EQ(i.gauge().data_points(0).as_int(), -3);
  EXPECT_EQ(i.gauge().data_points(0).start_time_unix_nano(), 150u);
}

TEST(OtlpEncodingTest, CountersBecomeCumulativeMonotonicSums) {
  ResourceMetrics rm = Sample();
  MetricData& c = rm.scope_metrics[0].metrics[1];
  // Only the second metric becomes a counter. The first stays a gauge, which shows that the kind
  // is taken from each metric and not from the scope or the request.
  c.kind = InstrumentKind::kCounter;
  const collector_pb::ExportMetricsServiceRequest req = EncodeAndParse(rm);

  const metrics_pb::Metric& gauge = req.resource_metrics(0).scope_metrics(0).metrics(0);
  EXPECT_TRUE(gauge.has_gauge());
  const metrics_pb::Metric& sum = req.resource_metrics(0).scope_metrics(0).metrics(1);
  ASSERT_TRUE(sum.has_sum());
  EXPECT_TRUE(sum.sum().is_monotonic());
  EXPECT_EQ(sum.sum().aggregation_temporality(), metrics_pb::AGGREGATION_TEMPORALITY_CUMULATIVE);
  ASSERT_EQ(sum.sum().data_points_size(), 1);
  EXPECT_EQ(sum.sum().data_points(0).as_int(), -3);
  EXPECT_EQ(sum.sum().data_points(0).start_time_unix_nano(), 150u);
  EXPECT_EQ(sum.sum().data_points(0).time_unix_nano(), 200u);
}

TEST(OtlpEncodingTest, ShiftPointTimesMovesEveryPointOfMergedRequestsAndNothingElse) {
  ResourceMetrics rm = Sample();
  rm.scope_metrics[0].metrics[1].kind = InstrumentKind::kCounter;
  std::string one;
  EncodeExportRequest(rm, &one);
  // Parsing concatenated protobuf messages appends their repeated fields, so the result holds two
  // ResourceMetrics, and the shift has to reach the points of both.
  std::string merged = one + one;  // two requests concatenated are one
  const struct {
    int64_t delta;
    uint64_t gauge_start, sum_start, time;
  } cases[] = {
      {1'000, 1'100, 1'150, 1'200},
      {-120, 0, 30, 80},  // a start would go below zero: clamped
      {-500, 0, 0, 0},    // a time would go below zero: clamped, start no later
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delta);
    // The shift works in place, so each case starts from a fresh copy; otherwise the deltas would
    // add up from case to case.
    std::string bytes = merged;
    ASSERT_TRUE(ShiftPointTimes(bytes, c.delta));
    ASSERT_EQ(bytes.size(), merged.size());
    collector_pb::ExportMetricsServiceRequest req;
    ASSERT_TRUE(req.ParseFromString(bytes));
    ASSERT_EQ(req.resource_metrics_size(), 2);
    for (const auto& r : req.resource_metrics()) {
      const auto& metrics = r.scope_metrics(0).metrics();
      EXPECT_EQ(metrics[0].gauge().data_points(0).start_time_unix_nano(), c.gauge_start);
      EXPECT_EQ(metrics[0].gauge().data_points(0).time_unix_nano(), c.time);
      // Values, like the resource below, must survive unchanged: as_double and as_int are
      // eight-byte fixed fields just like the times, so a shift that picked fields by width alone
      // would damage them.
      EXPECT_EQ(metrics[0].gauge().data_points(0).as_double(), 12.5);
      EXPECT_EQ(metrics[1].sum().data_points(0).start_time_unix_nano(), c.sum_start);
      EXPECT_EQ(metrics[1].sum().data_points(0).time_unix_nano(), c.time);
      EXPECT_EQ(metrics[1].sum().data_points(0).as_int(), -3);
      EXPECT_EQ(r.resource().attributes(0).value().string_value(), "unknown_service:vorlap");
    }
  }
  // Cutting the last 3 bytes leaves the outer length prefix promising more than the buffer holds,
  // which must be reported as a parse failure.
  std::string truncated = one.substr(0, one.size() - 3);
  EXPECT_FALSE(ShiftPointTimes(truncated, 5));
}

TEST(OtlpEncodingTest, SplitRequestKeepsEveryPointOnceInOrderUnderItsMetric) {
  // Two scopes of three metrics of many points, concatenated with a second
  // request as merged requests are.
  ResourceMetrics rm;
  // The resource has a single attribute because flatten below identifies the resource by the value
  // at index 0.
  rm.resource.attributes = AttributeSet{{"service.name", "s"}};
  for (int scope = 0; scope < 2; ++scope) {
    ScopeMetrics& sm = rm.scope_metrics.emplace_back();
    sm.scope.name = "scope" + std::to_string(scope);
    for (int metric = 0; metric < 3; ++metric) {
      MetricData& m = sm.metrics.emplace_back();
      m.name = "m" + std::to_string(metric);
      m.kind = metric == 2 ? InstrumentKind::kCounter : InstrumentKind::kGauge;
      m.start_time_unix_nano = 10;
      // The first scope's points are collected at 1000 and the second's at 1001, which lets the
      // check of each piece's time below tell which scopes the piece reaches into.
      m.time_unix_nano = 1000 + static_cast<uint64_t>(scope);
      for (int i = 0; i < 50; ++i) {
        m.points.push_back(NumberPoint{AttributeSet{{"i", std::to_string(i)}}, static_cast<double>(i), 0});
      }
    }
  }
  std::string one;
  EncodeExportRequest(rm, &one);
  const std::string merged = one + one;
  // Every point as (resource, scope, metric, kind, attribute, value, time).
  const auto flatten = [](const collector_pb::ExportMetricsServiceRequest& req) {
    std::vector<std::string> out;
    for (const auto& r : req.resource_metrics()) {
      for (const auto& s : r.scope_metrics()) {
        for (const auto& m : s.metrics()) {
          const bool sum = m.has_sum();
          // Both branches are references to the same repeated field type, so this binds to the
          // message's own points without copying them.
          const auto& points = sum ? m.sum().data_points() : m.gauge().data_points();
          if (sum) {
            // EXPECT again, since the lambda returns a vector.
            EXPECT_TRUE(m.sum().is_monotonic());
          }
          for (const auto& p : points) {
            out.push_back(r.resource().attributes(0).value().string_value() + "/" + s.scope().name() + "/" +
                          m.name() + (sum ? "/sum/" : "/gauge/") + p.attributes(0).value().string_value() + "/" +
                          std::to_string(p.as_double()) + "/" + std::to_string(p.start_time_unix_nano()) + "/" +
                          std::to_string(p.time_unix_nano()));
          }
        }
      }
    }
    return out;
  };
  collector_pb::ExportMetricsServiceRequest whole;
  ASSERT_TRUE(whole.ParseFromString(merged));
  const std::vector<std::string> expected = flatten(whole);
  // 2 requests of 2 scopes of 3 metrics of 50 points make 600. Fixing the count here keeps the
  // comparisons below from passing on two empty lists.
  ASSERT_EQ(expected.size(), 600u);
  // The limits run from 1, where no point can fit and each must travel alone, to 1 GiB, far above
  // the whole input. The middle values make pieces end inside a metric as well as between metrics,
  // scopes and the two merged requests.
  for (size_t max_bytes : {size_t{1}, size_t{200}, size_t{1000}, size_t{4096}, merged.size(), size_t{1} << 30}) {
    SCOPED_TRACE(max_bytes);
    std::vector<EncodedRequest> pieces;
    // The sink is given a mutable reference, so it may move the bytes out instead of copying them.
    ASSERT_TRUE(SplitExportRequest(merged, max_bytes, [&](EncodedRequest& r) { pieces.push_back(std::move(r)); }));
    std::vector<std::string> got;
    for (const EncodedRequest& piece : pieces) {
      // A piece over the limit holds one point only.
      if (piece.bytes.size() > max_bytes) {
        EXPECT_EQ(piece.points, 1u);
      }
      collector_pb::ExportMetricsServiceRequest req;
      ASSERT_TRUE(req.ParseFromString(piece.bytes));
      const std::vector<std::string> points = flatten(req);
      // The count reported with the piece must match the points really found in its bytes.
      EXPECT_EQ(points.size(), piece.points);
      // The piece's time is its latest point's.
      const bool late = std::any_of(points.begin(), points.end(), [](const std::string& p) { return p.ends_with("/1001"); });
      // The time is the last part of a flattened point, so the suffix "/1001" marks one from the
      // second scope. A piece with points of both scopes must report 1001, the later time.
      EXPECT_EQ(piece.time_unix_nano, late ? 1001u : 1000u);
      got.insert(got.end(), points.begin(), points.end());
    }
    // Pieces are appended in the order they were handed over, so equality means that no point was
    // lost, doubled, moved or put under another metric.
    EXPECT_EQ(got, expected);
    // A single piece is demanded only with ample room, as the limit is kept approximately. Of the
    // limits above, only the last is more than twice the input.
    if (max_bytes > 2 * merged.size()) {
      EXPECT_EQ(pieces.size(), 1u);
    }
  }
  std::string truncated = one.substr(0, one.size() - 3);
  EXPECT_FALSE(SplitExportRequest(truncated, 100, [](EncodedRequest&) {}));
}

TEST(OtlpEncodingTest, EmptyCollectionStillCarriesTheResource) {
  ResourceMetrics rm;
  rm.resource.attributes = AttributeSet{{"service.name", "x"}};
  const collector_pb::ExportMetricsServiceRequest req = EncodeAndParse(rm);
  // The ResourceMetrics message is present even though it has no scopes, so the resource still
  // reaches the collector when nothing was recorded.
  ASSERT_EQ(req.resource_metrics_size(), 1);
  EXPECT_EQ(req.resource_metrics(0).scope_metrics_size(), 0);
  EXPECT_EQ(req.resource_metrics(0).resource().attributes_size(), 1);
}

TEST(OtlpEncodingTest, SplitKeepsEveryPointOnceInOrderAndEachRequestSmall) {
  ResourceMetrics in;
  in.resource.attributes = AttributeSet({{"service.name", "s"}});
  for (int scope = 0; scope < 2; ++scope) {
    ScopeMetrics sm;
    sm.scope.name = "scope" + std::to_string(scope);
    for (int metric = 0; metric < 3; ++metric) {
      MetricData m;
      m.name = "m" + std::to_string(metric);
      m.kind = metric == 2 ? InstrumentKind::kCounter : InstrumentKind::kGauge;
      m.time_unix_nano = 1000 + scope;
      for (int point = 0; point < 40; ++point) {
        NumberPoint p;
        // The padding makes a metric's points take more than 40 * 50 = 2000 bytes, the limit used
        // below, so each metric that has points must be continued in a further request.
        p.attributes = AttributeSet({{"i", std::to_string(point)}, {"pad", std::string(50, 'x')}});
        p.as_double = point;
        m.points.push_back(p);
      }
      if (metric == 1) m.points.clear();  // a metric without points stays too
      sm.metrics.push_back(std::move(m));
    }
    in.scope_metrics.push_back(std::move(sm));
  }
  // One point far over the limit: a request of its own.
  in.scope_metrics[1].metrics[2].points[20].attributes = AttributeSet({{"i", "20"}, {"pad", std::string(5000, 'y')}});
  std::string whole;
  EncodeExportRequest(in, &whole);

  constexpr size_t kMax = 2000;
  const std::vector<EncodedRequest> requests = EncodeExportRequests(in, kMax);
  // Leaving out the oversized point, 159 points carry 159 * 50 = 7950 bytes of padding alone. At
  // 2000 bytes each that needs at least four requests.
  ASSERT_GT(requests.size(), 3u);
  std::vector<std::string> seen;
  size_t empty_metrics = 0;
  for (const EncodedRequest& r : requests) {
    collector_pb::ExportMetricsServiceRequest req;
    ASSERT_TRUE(req.ParseFromString(r.bytes));
    ASSERT_EQ(req.resource_metrics_size(), 1);
    const metrics_pb::ResourceMetrics& rm = req.resource_metrics(0);
    EXPECT_EQ(rm.resource().attributes_size(), 1);
    uint32_t points = 0;
    uint64_t time = 0;
    for (const metrics_pb::ScopeMetrics& sm : rm.scope_metrics()) {
      for (const metrics_pb::Metric& m : sm.metrics()) {
        const auto& data_points = m.has_sum() ? m.sum().data_points() : m.gauge().data_points();
        // A metric continued in a later request gets its header again, and the repeated header
        // must keep the kind: m2 is a sum wherever it appears.
        EXPECT_EQ(m.has_sum(), m.name() == "m2");
        if (m.has_sum()) {
          EXPECT_TRUE(m.sum().is_monotonic());
        }
        if (data_points.empty()) ++empty_metrics;
        for (const metrics_pb::NumberDataPoint& p : data_points) {
          ++points;
          time = std::max<uint64_t>(time, p.time_unix_nano());
          // The first attribute serves as the point's number, which relies on "i" being encoded
          // before "pad".
          seen.push_back(sm.scope().name() + "/" + m.name() + "/" + p.attributes(0).value().string_value());
        }
      }
    }
    EXPECT_EQ(r.points, points);
    EXPECT_EQ(r.time_unix_nano, time);
    // The limit may be exceeded only by the request that holds the 5000-byte attribute, and that
    // request must contain nothing but this point.
    if (r.bytes.size() > kMax) {
      EXPECT_EQ(points, 1u) << "only a single point over the limit makes a larger request";
      EXPECT_NE(r.bytes.find(std::string(5000, 'y')), std::string::npos);
    }
  }
  std::vector<std::string> want;
  for (int scope = 0; scope < 2; ++scope) {
    // Metric 1 is left out because its points were cleared; it is counted through empty_metrics
    // instead.
    for (int metric : {0, 2}) {
      for (int point = 0; point < 40; ++point) {
        want.push_back("scope" + std::to_string(scope) + "/m" + std::to_string(metric) + "/" + std::to_string(point));
      }
    }
  }
  EXPECT_EQ(seen, want);
  // One for the m1 of each scope. A higher count would mean that a request was closed after a
  // metric's header but before its first point, leaving an empty copy behind.
  EXPECT_EQ(empty_metrics, 2u);

  // Small enough: one request, the same bytes.
  const std::vector<EncodedRequest> one = EncodeExportRequests(in);
  // The default limit is 2 MiB and the content is only some kilobytes, so nothing is split.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].bytes, whole);
  EXPECT_EQ(one[0].points, 4u * 40u);
  // Nothing recorded: still one (empty) request carrying the resource.
  const std::vector<EncodedRequest> empty = EncodeExportRequests(ResourceMetrics{in.resource, {}});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].points, 0u);
  EXPECT_EQ(empty[0].time_unix_nano, 0u);
}

TEST(OtlpEncodingTest, EveryWireStringIsValidUtf8) {
  // 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte sequence that the end of the string
  // cuts off. The literal is in two parts because a hex escape takes in every hex digit that
  // follows, so "\xFFb" would read the letter b as part of the escape.
  const std::string bad =
      "a\xFF"
      "b\xC3";  // one stray byte, one cut-short sequence
  // Each bad byte becomes the three bytes of U+FFFD, so the text grows from 4 to 8 bytes. Length
  // prefixes must therefore count the repaired text; counting the raw one would make the request
  // unreadable.
  const std::string fixed =
      "a\xEF\xBF\xBD"
      "b\xEF\xBF\xBD";
  ResourceMetrics rm;
  rm.resource.attributes = AttributeSet{{"host.name", bad}, {bad, "v"}};
  ScopeMetrics& sm = rm.scope_metrics.emplace_back();
  sm.scope.name = bad;
  sm.scope.version = bad;
  MetricData& m = sm.metrics.emplace_back();
  m.name = bad;
  m.description = bad;
  m.unit = bad;
  m.time_unix_nano = 1;
  // The invalid text is used once as a value and once as a key, since both are written as protobuf
  // strings.
  m.points.push_back(NumberPoint{AttributeSet{{"overwrite_field_value", bad}, {bad, "x"}}, 1, 0});

  // A collector's parser verifies UTF-8: the request must read back.
  const collector_pb::ExportMetricsServiceRequest round_trip = EncodeAndParse(rm);

  const auto& r = round_trip.resource_metrics(0);
  std::map<std::string, std::string> resource;
  for (const auto& kv : r.resource().attributes()) resource[kv.key()] = kv.value().string_value();
  EXPECT_EQ(resource, (std::map<std::string, std::string>{{"host.name", fixed}, {fixed, "v"}}));
  EXPECT_EQ(r.scope_metrics(0).scope().name(), fixed);
  EXPECT_EQ(r.scope_metrics(0).scope().version(), fixed);
  const auto& metric = r.scope_metrics(0).metrics(0);
  EXPECT_EQ(metric.name(), fixed);
  EXPECT_EQ(metric.description(), fixed);
  EXPECT_EQ(metric.unit(), fixed);
  std::map<std::string, std::string> point;
  for (const auto& kv : metric.gauge().data_points(0).attributes()) point[kv.key()] = kv.value().string_value();
  EXPECT_EQ(point, (std::map<std::string, std::string>{{"overwrite_field_value", fixed}, {fixed, "x"}}));
}

TEST(OtlpEncodingTest, BytesEqualTheGeneratedSerialization) {
  ResourceMetrics rm = Sample();
  rm.resource.schema_url = "https://opentelemetry.io/schemas/1.21.0";
  rm.scope_metrics[0].scope.version = "1.2";
  rm.scope_metrics[0].metrics[0].unit = "ms";
  // Cases where "zero" must not mean "absent": an empty attribute value and -0.0 are oneof members
  // and are written even so, whereas an empty key is a plain proto3 field and is left out.
  rm.scope_metrics[0].metrics[0].points.push_back(NumberPoint{AttributeSet{{"empty", ""}, {"", "no key"}}, -0.0, 0});
  rm.scope_metrics[0].metrics[1].start_time_unix_nano = 0;  // left out, like any proto3 zero
  // The smallest int64 on a point without attributes tests the sign bit and an empty attribute
  // list together.
  rm.scope_metrics[0].metrics[1].points.push_back(NumberPoint{AttributeSet{}, 0, INT64_MIN});
  // Counters: a scope of their own, with points and without.
  ScopeMetrics& counters = rm.scope_metrics.emplace_back();
  counters.scope.name = "vorlap";
  MetricData& lines = counters.metrics.emplace_back();
  lines.name = "vorlap.spool.lines";
  lines.description = "metric lines parsed";
  lines.unit = "{line}";
  lines.kind = InstrumentKind::kCounter;
  lines.value_type = ValueType::kInt64;
  lines.start_time_unix_nano = 1'700'000'000'000'000'000;
  lines.time_unix_nano = 1'700'000'060'000'000'000;
  lines.points.push_back(NumberPoint{AttributeSet{{"result", "accepted"}, {"trein", "4711"}}, 0, 100'000});
  // A counter value of 0 is still written, because as_int belongs to a oneof; without it the point
  // would have no value.
  lines.points.push_back(NumberPoint{AttributeSet{{"result", "rejected"}, {"trein", "4711"}}, 0, 0});
  MetricData& empty = counters.metrics.emplace_back();
  empty.name = "vorlap.export.collections";
  empty.kind = InstrumentKind::kCounter;
  empty.value_type = ValueType::kInt64;

  // The same content through the generated classes.
  collector_pb::ExportMetricsServiceRequest want;
  metrics_pb::ResourceMetrics* wrm = want.add_resource_metrics();
  // Attributes are added in the order of the set, which is the order the encoder has to write them
  // in for the bytes to agree. The output type is generic so that resource and points can share
  // the lambda.
  auto add_attrs = [](const AttributeSet& attrs, auto* out) {
    for (size_t i = 0; i < attrs.size(); ++i) {
      auto* kv = out->Add();
      kv->set_key(std::string(attrs[i].key));
      kv->mutable_value()->set_string_value(std::string(attrs[i].value));
    }
  };
  add_attrs(rm.resource.attributes, wrm->mutable_resource()->mutable_attributes());
  wrm->set_schema_url(rm.resource.schema_url);
  for (const ScopeMetrics& sm : rm.scope_metrics) {
    metrics_pb::ScopeMetrics* wsm = wrm->add_scope_metrics();
    // Texts are set without testing for empty: the generated code leaves an empty proto3 string
    // off the wire, and the encoder must do the same.
    wsm->mutable_scope()->set_name(sm.scope.name);
    wsm->mutable_scope()->set_version(sm.scope.version);
    for (const MetricData& m : sm.metrics) {
      metrics_pb::Metric* wm = wsm->add_metrics();
      wm->set_name(m.name);
      wm->set_description(m.description);
      wm->set_unit(m.unit);
      // The mutable accessors create the gauge or sum even when no point follows, so the counter
      // without points is expected as a sum with its temporality and monotonic flag.
      auto* points = m.kind == InstrumentKind::kCounter ? wm->mutable_sum()->mutable_data_points()
                                                        : wm->mutable_gauge()->mutable_data_points();
      if (m.kind == InstrumentKind::kCounter) {
        wm->mutable_sum()->set_aggregation_temporality(metrics_pb::AGGREGATION_TEMPORALITY_CUMULATIVE);
        wm->mutable_sum()->set_is_monotonic(true);
      }
      for (const NumberPoint& p : m.points) {
        metrics_pb::NumberDataPoint* dp = points->Add();
        dp->set_start_time_unix_nano(m.start_time_unix_nano);
        dp->set_time_unix_nano(m.time_unix_nano);
        if (m.value_type == ValueType::kDouble) {
          dp->set_as_double(p.as_double);
        } else {
          dp->set_as_int(p.as_int);
        }
        add_attrs(p.attributes, dp->mutable_attributes());
      }
    }
  }
  std::string got;
  EncodeExportRequest(rm, &got);
  // Comparing bytes also fixes the field order and the treatment of default values, which parsing
  // the request back would not reveal.
  EXPECT_EQ(got, want.SerializeAsString());
}

}  // namespace
}  // namespace vorlap::otel
