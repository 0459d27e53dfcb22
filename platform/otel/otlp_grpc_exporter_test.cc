// The exporter against an in-process OTLP receiver: what a collector sees.
#include "platform/otel/otlp_grpc_exporter.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/http/testing/test_client.h"
#include "platform/otel/export_queue.h"
#include "platform/otel/meter_provider.h"
#include "platform/otel/otlp_encoding.h"
#include "platform/otel/resource.h"
#include "platform/otel/segment_log.h"
#include "platform/otel/testing/fake_env.h"
#include "platform/otel/testing/otlp_receiver.h"
#include "platform/otel/testing/tcp_link.h"
#include "platform/otel/zlib_codec.h"

namespace vorlap::otel {
namespace {

using std::chrono::milliseconds;
using testing::ErrorCapture;
using testing::OtlpReceiver;
using testing::ReceivedPoint;
using testing::TcpLink;

// An Error is truthy when set; these print its message on failure.
#define ASSERT_NO_ERROR(expr)         \
  do {                                \
    const Error e_ = (expr);          \
    ASSERT_FALSE(e_) << e_.message(); \
  } while (0)
#define EXPECT_NO_ERROR(expr)         \
  do {                                \
    const Error e_ = (expr);          \
    EXPECT_FALSE(e_) << e_.message(); \
  } while (0)

constexpr int kUnavailable = 14;
constexpr int kResourceExhausted = 8;
constexpr int kInvalidArgument = 3;

int ClosedPort() { return http::testing::ClosedPort(); }

// An exporter to `url` with short, non-random back-off, used directly.
std::unique_ptr<OtlpGrpcExporter> MakeExporter(const std::string& url, milliseconds timeout) {
  OtlpExporterOptions o;
  o.timeout = timeout;
  WithInsecure(o);
  EXPECT_FALSE(WithEndpointUrl(o, url));
  o.retry.initial_interval = milliseconds(10);
  o.retry.max_interval = milliseconds(20);
  o.retry.randomization = 0;
  o.max_reconnect_backoff = milliseconds(200);
  auto exporter = OtlpGrpcExporter::Create(o);
  EXPECT_TRUE(exporter.ok());
  return exporter.ok() ? std::move(*exporter) : nullptr;
}

class OtlpExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = OtlpReceiver::Start();
    ASSERT_TRUE(r.ok()) << r.error().message();
    receiver_ = std::move(*r);
  }

  // A provider exporting to `url` with short, non-random back-off.
  std::unique_ptr<MeterProvider> MakeProvider(const std::string& url, milliseconds interval = milliseconds(3'600'000),
                                              milliseconds reader_timeout = milliseconds(5000),
                                              milliseconds export_timeout = milliseconds(10'000)) {
    auto reader = std::make_unique<PeriodicReader>(MakeExporter(url, export_timeout),
                                                   PeriodicReaderOptions{interval, reader_timeout, nullptr});
    return std::make_unique<MeterProvider>(DefaultResource(testing::FakeEnv({})), std::move(reader));
  }

  std::unique_ptr<OtlpReceiver> receiver_;
  ErrorCapture errors_;
};

const ReceivedPoint* FindPoint(const std::vector<ReceivedPoint>& points, std::string_view metric,
                               std::string_view field_value) {
  for (const auto& p : points) {
    auto it = p.attributes.find("overwrite_field_value");
    if (p.metric == metric && it != p.attributes.end() && it->second == field_value) return &p;
  }
  return nullptr;
}

TEST_F(OtlpExportTest, GaugesArriveWithValuesAttributesResourceAndScope) {
  auto provider = MakeProvider(receiver_->endpoint_url());
  Meter meter = provider->GetMeter("korvel/legacy/vorlap");
  Float64Gauge latency = *meter.CreateFloat64Gauge("app_latency", "app_latency");
  Int64Gauge state = *meter.CreateInt64Gauge("app_state", "app_state");
  latency.Record(12.5, {{"overwrite_field_name", "latency"},
                        {"overwrite_field_value", "12.500000"},
                        {"trein", "4711"},
                        {"type", "gauge"},
                        {"destination", "legacy"}});
  latency.Record(3.25, {{"overwrite_field_name", "latency"},
                        {"overwrite_field_value", "3.250000"},
                        {"trein", "4711"},
                        {"type", "gauge"},
                        {"destination", "legacy"}});
  state.Record(2, {{"overwrite_field_name", "state"},
                   {"overwrite_field_value", "2"},
                   {"trein", "4711"},
                   {"type", "state"},
                   {"destination", "legacy"}});
  ASSERT_NO_ERROR(provider->ForceFlush());

  std::vector<ReceivedPoint> points = receiver_->Points();
  ASSERT_EQ(points.size(), 3u);
  const ReceivedPoint* f = FindPoint(points, "app_latency", "12.500000");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::get<double>(f->value), 12.5);
  EXPECT_EQ(f->description, "app_latency");
  EXPECT_EQ(f->scope, "korvel/legacy/vorlap");
  EXPECT_EQ(f->attributes, (std::map<std::string, std::string>{{"destination", "legacy"},
                                                               {"overwrite_field_name", "latency"},
                                                               {"overwrite_field_value", "12.500000"},
                                                               {"trein", "4711"},
                                                               {"type", "gauge"}}));
  EXPECT_EQ(testing::FormatPoint(*f),
            "metric=app_latency value=12.5 destination=legacy overwrite_field_name=latency "
            "overwrite_field_value=12.500000 trein=4711 type=gauge");
  EXPECT_EQ(f->resource.at("service.name"), "unknown_service:otlp_export_test");
  EXPECT_EQ(f->resource.at("telemetry.sdk.language"), "cpp");
  EXPECT_GT(f->time_unix_nano, 0u);
  EXPECT_LE(f->start_time_unix_nano, f->time_unix_nano);

  const ReceivedPoint* second = FindPoint(points, "app_latency", "3.250000");
  ASSERT_NE(second, nullptr) << "both attribute sets of one instrument arrive";
  EXPECT_EQ(std::get<double>(second->value), 3.25);

  const ReceivedPoint* i = FindPoint(points, "app_state", "2");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(std::get<int64_t>(i->value), 2);
  EXPECT_TRUE(errors_.lines().empty());
}

TEST_F(OtlpExportTest, LargeCollectionArrivesWholeInSeveralRequests) {
  // About 12 MB of points: far over the 4 MiB a collector takes per request.
  // Under the sanitizers the transfer alone can take most of the default
  // 10 seconds, so this test allows a minute.
  auto provider =
      MakeProvider(receiver_->endpoint_url(), milliseconds(3'600'000), milliseconds(60'000), milliseconds(60'000));
  Meter meter = provider->GetMeter("korvel/legacy/vorlap");
  Float64Gauge gauge = *meter.CreateFloat64Gauge("big", "big");
  const std::string padding(200, 'p');
  constexpr int kPoints = 50'000;
  for (int i = 0; i < kPoints; ++i) {
    const std::string value = std::to_string(i);
    gauge.Record(i, {{"overwrite_field_value", value}, {"padding", padding}});
  }
  ASSERT_NO_ERROR(provider->ForceFlush());
  EXPECT_GT(receiver_->Requests().size(), 4u);
  std::vector<ReceivedPoint> points = receiver_->Points();
  ASSERT_EQ(points.size(), static_cast<size_t>(kPoints));
  std::set<std::string> values;
  for (const auto& p : points) values.insert(p.attributes.at("overwrite_field_value"));
  EXPECT_EQ(values.size(), static_cast<size_t>(kPoints));
  EXPECT_TRUE(errors_.lines().empty());
}

TEST_F(OtlpExportTest, InvalidUtf8ArrivesReplaced) {
  auto provider = MakeProvider(receiver_->endpoint_url());
  provider->GetMeter("m").CreateInt64Gauge("app_text", "app_text")->Record(1, {{"overwrite_field_value", "up\xFF"}});
  ASSERT_NO_ERROR(provider->ForceFlush());
  std::vector<ReceivedPoint> points = receiver_->Points();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].attributes.at("overwrite_field_value"), "up\xEF\xBF\xBD");
}

TEST_F(OtlpExportTest, TransientFailuresAreRetriedAndPermanentOnesAreNot) {
  const struct {
    const char* name;
    int failures;  // answered with `code` before the collector takes the request
    int code;
    std::optional<std::chrono::nanoseconds> retry_delay;
    bool fails;        // the flush ends in an error
    size_t calls;      // export calls the collector saw
    size_t delivered;  // requests the collector took
  } cases[] = {
      {"unavailable once", 1, kUnavailable, std::nullopt, false, 2, 1},
      {"resource exhausted with a retry delay, twice", 2, kResourceExhausted, milliseconds(15), false, 3, 1},
      {"invalid argument", 1, kInvalidArgument, std::nullopt, true, 1, 0},
      {"resource exhausted without a retry delay", 1, kResourceExhausted, std::nullopt, true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = OtlpReceiver::Start();
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto provider = MakeProvider((*r)->endpoint_url());
    provider->GetMeter("m").CreateFloat64Gauge("g", "g")->Record(1, {});
    (*r)->FailNext(c.failures, c.code, c.retry_delay);
    const Error err = provider->ForceFlush();
    if (c.fails) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind("rpc error: code = ", 0), 0u) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
    }
    EXPECT_EQ((*r)->CallCount(), c.calls);
    EXPECT_EQ((*r)->Requests().size(), c.delivered);
    (*r)->Shutdown();
  }
}

TEST_F(OtlpExportTest, UnreachableCollectorFailsEachExportAndShutdownIsBounded) {
  // Nothing listens: each export retries until its deadline, then fails.
  auto provider = MakeProvider("http://127.0.0.1:" + std::to_string(ClosedPort()), milliseconds(20), milliseconds(300));
  Float64Gauge g = *provider->GetMeter("m").CreateFloat64Gauge("g", "g");
  for (int i = 0; i < 3; ++i) {
    g.Record(i, {{"k", "v"}});  // recording is unaffected
    std::this_thread::sleep_for(milliseconds(100));
  }
  Error err = provider->Shutdown();
  ASSERT_TRUE(err);
  std::vector<std::string> lines = errors_.lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("failed to upload metrics: ", 0), 0u) << line;
  }
}

TEST_F(OtlpExportTest, SlowCollectorCannotHoldShutdownPastTheTimeout) {
  receiver_->SetDelay(milliseconds(60'000));
  auto provider = MakeProvider(receiver_->endpoint_url(), milliseconds(3'600'000), milliseconds(300));
  provider->GetMeter("m").CreateFloat64Gauge("g", "g")->Record(1, {});
  const auto start = SystemClocks().Monotonic();
  EXPECT_TRUE(provider->Shutdown());
  // Far below the collector's 60 s delay: the export timeout cut the call.
  EXPECT_LT(SystemClocks().Monotonic() - start, std::chrono::seconds(30));
  receiver_->Shutdown();
}

TEST_F(OtlpExportTest, ShutdownExportsOnceMore) {
  auto provider = MakeProvider(receiver_->endpoint_url());
  provider->GetMeter("m").CreateFloat64Gauge("final_value", "final_value")->Record(42.5, {{"k", "v"}});
  EXPECT_NO_ERROR(provider->Shutdown());
  ASSERT_EQ(receiver_->Requests().size(), 1u);
  std::vector<ReceivedPoint> points = receiver_->LastPoints();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].metric, "final_value");
  EXPECT_EQ(std::get<double>(points[0].value), 42.5);
}

TEST_F(OtlpExportTest, EmptyTargetFailsEveryExport) {
  auto provider = MakeProvider("collector:4317");  // parses with no host
  EXPECT_TRUE(provider->ForceFlush());
  EXPECT_TRUE(provider->Shutdown());
}

TEST_F(OtlpExportTest, ExportsResumeAfterAnOutage) {
  // The collector goes away and comes back: a link in front of it refuses
  // every connection (open ones reset), then passes them again.
  auto link = TcpLink::Start(static_cast<uint16_t>(receiver_->port()));
  ASSERT_TRUE(link.ok()) << link.error().message();
  auto provider = MakeProvider((*link)->endpoint_url(), milliseconds(3'600'000), milliseconds(500));
  provider->GetMeter("m").CreateFloat64Gauge("g", "g")->Record(1, {});
  ASSERT_NO_ERROR(provider->ForceFlush());
  ASSERT_EQ(receiver_->Requests().size(), 1u);
  (*link)->SetMode(TcpLink::Mode::kRefuse);
  EXPECT_TRUE(provider->ForceFlush());
  (*link)->SetMode(TcpLink::Mode::kPass);
  // The channel reconnects within its capped back-off; a few exports at most.
  Error err;
  for (int i = 0; i < 20; ++i) {
    err = provider->ForceFlush();
    if (!err) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(receiver_->Requests().size(), 2u) << "one before the outage, one after";
  provider.reset();  // its final export still finds the collector
}

// `points` points of one gauge, each with `padding` bytes of attribute.
ResourceMetrics Gauge(int points, size_t padding = 0) {
  MetricData m;
  m.name = "g";
  const std::string pad(padding, 'p');
  for (int i = 0; i < points; ++i) {
    const std::string index = std::to_string(i);
    NumberPoint p;
    p.attributes = AttributeSet({{"i", index}, {"padding", pad}});
    p.as_double = i;
    m.points.push_back(std::move(p));
  }
  ResourceMetrics rm;
  rm.scope_metrics.push_back(ScopeMetrics{InstrumentationScope{"m", "", ""}, {std::move(m)}});
  return rm;
}

// Each point of `requests` (encoded requests) as FormatPoint writes it.
std::vector<std::string> PointsOf(const std::vector<std::string>& requests) {
  std::vector<std::string> out;
  for (const std::string& r : requests) {
    OtlpReceiver::Request parsed;
    EXPECT_TRUE(parsed.ParseFromString(r));
    for (const ReceivedPoint& p : testing::FlattenRequest(parsed)) out.push_back(testing::FormatPoint(p));
  }
  return out;
}

std::vector<std::string> PointsOf(const OtlpReceiver& receiver) {
  std::vector<std::string> out;
  for (const ReceivedPoint& p : receiver.Points()) out.push_back(testing::FormatPoint(p));
  return out;
}

std::string Encoded(const ResourceMetrics& rm) {
  std::string wire;
  EncodeExportRequest(rm, &wire);
  return wire;
}

// With gzip on, a request compressed beforehand as a gzip member (one, or
// several joined: a catch-up) goes on the wire as it is, and a plain one is
// compressed once by the exporter: the collector reads every point of each,
// and the wire count is the message's size.
TEST_F(OtlpExportTest, GzipMembersGoOutAsTheyAreAndArriveIntact) {
  std::vector<uint64_t> wire;
  OtlpExporterOptions o;
  WithInsecure(o);
  ASSERT_FALSE(WithEndpointUrl(o, receiver_->endpoint_url()));
  o.gzip = true;
  o.on_wire_bytes = [&wire](uint64_t bytes) { wire.push_back(bytes); };
  auto exporter = OtlpGrpcExporter::Create(o);
  ASSERT_TRUE(exporter.ok()) << exporter.error().message();
  const std::vector<std::string> requests = {Encoded(Gauge(10, 20)), Encoded(Gauge(300, 5)), Encoded(Gauge(1, 0))};
  std::vector<std::string> members;
  for (const std::string& r : requests) members.push_back(*GzipMember(r, 3));
  const struct {
    const char* name;
    std::vector<size_t> which;  // of requests
    bool member;                // sent as one member (else plain)
  } cases[] = {
      {"one member", {1}, true},
      {"several joined", {0, 1, 2}, true},
      {"a plain request, compressed by the exporter", {1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sent;
    std::vector<std::string_view> parts;
    for (size_t k : c.which) {
      sent.push_back(requests[k]);
      parts.push_back(members[k]);
    }
    const std::string member = JoinGzipMembers(parts);
    const size_t before = receiver_->Points().size();
    wire.clear();
    const Clocks::MonoTime deadline = SystemClocks().Monotonic() + milliseconds(10'000);
    const AttemptOutcome out =
        c.member ? (*exporter)->AttemptGzip(member, deadline, {}) : (*exporter)->Attempt(sent[0], deadline, {});
    ASSERT_TRUE(out.delivered()) << out.error.message();
    std::vector<std::string> got = PointsOf(*receiver_);
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(got, PointsOf(sent));
    ASSERT_EQ(wire.size(), 1u);
    if (c.member) {
      EXPECT_EQ(wire[0], member.size() + 5);
      EXPECT_EQ((*exporter)->MemberWireBytes(member), member.size() + 5);
    } else {
      EXPECT_LT(wire[0], sent[0].size() / 4) << "compressed";
    }
  }
  // Without gzip on the wire, a member is refused rather than sent as
  // something the collector cannot read.
  o.gzip = false;
  auto plain = OtlpGrpcExporter::Create(o);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE((*plain)->SendsGzip());
  const AttemptOutcome out = (*plain)->AttemptGzip(members[0], SystemClocks().Monotonic() + milliseconds(5'000), {});
  EXPECT_EQ(out.result, AttemptResult::kRefused);
}

// The export queue with gzip on, through a real collector: records are kept
// compressed and go out as they are, several merged into one message while
// catching up; a record an earlier version buffered (zlib framing) in the
// directory is still read and delivered, before the rest, in order.
TEST_F(OtlpExportTest, TheQueueSendsItsCompressedRecordsAndOldOnesAlike) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("otlp_gzip_queue_test_{}", ::getpid());
  fs::remove_all(dir);
  const std::string old_request = Encoded(Gauge(40, 10));
  const std::string member_request = Encoded(Gauge(25, 3));
  {
    SegmentLogOptions so;
    so.directory = (dir / "buffer").string();
    so.warn = [](std::string_view w) { ADD_FAILURE() << w; };
    Result<std::unique_ptr<SegmentLog>> log = SegmentLog::Open(std::move(so));
    ASSERT_TRUE(log.ok()) << log.error().message();
    const uint64_t now = static_cast<uint64_t>(SystemClocks().WallNanos());
    RecordMeta meta{now, 1, 40, static_cast<uint32_t>(old_request.size())};
    ASSERT_FALSE((*log)->Append(meta, *ZlibCompress(old_request, ZlibFormat::kZlib, 3)));
    meta = RecordMeta{now, 2, 25, static_cast<uint32_t>(member_request.size())};
    ASSERT_FALSE((*log)->Append(meta, *GzipMember(member_request, 3)));
  }
  OtlpExporterOptions eo;
  WithInsecure(eo);
  ASSERT_FALSE(WithEndpointUrl(eo, receiver_->endpoint_url()));
  eo.gzip = true;
  eo.retry.enabled = false;
  auto exporter = OtlpGrpcExporter::Create(eo);
  ASSERT_TRUE(exporter.ok());
  ExportQueueOptions qo;
  qo.directory = (dir / "buffer").string();
  qo.interval = std::chrono::seconds(1);  // the catch-up starts within it
  qo.retry_initial = milliseconds(100);
  qo.retry_max = milliseconds(200);
  qo.warn = [](std::string_view) {};
  qo.info = [](std::string_view) {};
  // The first two sends fail: the new collections wait and are merged.
  receiver_->FailNext(2);
  ExportQueue queue(std::move(*exporter), std::move(qo));
  std::vector<std::string> expected_requests = {old_request, member_request};
  for (int n = 0; n < 4; ++n) {
    const ResourceMetrics rm = Gauge(30 + n, static_cast<size_t>(n));
    expected_requests.push_back(Encoded(rm));
    ASSERT_FALSE(queue.Export(rm, SystemClocks().Monotonic(), {}));
  }
  const std::vector<std::string> expected = PointsOf(expected_requests);
  // Judged by what the receiver got: wait until every point arrived.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (PointsOf(*receiver_).size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(PointsOf(*receiver_), expected);
  EXPECT_LT(receiver_->Requests().size(), expected_requests.size()) << "waiting records are merged";
  EXPECT_FALSE(queue.Shutdown(SystemClocks().Monotonic()));
  fs::remove_all(dir);
}

TEST_F(OtlpExportTest, FailuresSayWhetherALaterAttemptCanSucceed) {
  // What the export queue keeps (retryable) and what it drops (refused).
  const struct {
    const char* name;
    std::function<std::string(OtlpReceiver&)> fault;  // returns the endpoint
    bool retryable;
  } cases[] = {
      {"unavailable",
       [](OtlpReceiver& r) {
         r.FailNext(1'000'000, kUnavailable);
         return r.endpoint_url();
       },
       true},
      {"nothing listens", [](OtlpReceiver&) { return "http://127.0.0.1:" + std::to_string(ClosedPort()); }, true},
      {"too slow",
       [](OtlpReceiver& r) {
         r.SetDelay(milliseconds(2'000));
         return r.endpoint_url();
       },
       true},
      {"invalid argument",
       [](OtlpReceiver& r) {
         r.FailNext(1, kInvalidArgument);
         return r.endpoint_url();
       },
       false},
      {"unauthenticated",
       [](OtlpReceiver& r) {
         r.FailNext(1, 16);
         return r.endpoint_url();
       },
       false},
      {"resource exhausted without a retry delay",
       [](OtlpReceiver& r) {
         r.FailNext(1, kResourceExhausted);
         return r.endpoint_url();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = OtlpReceiver::Start();
    ASSERT_TRUE(r.ok());
    auto exporter = MakeExporter(c.fault(**r), milliseconds(300));
    const Error err = exporter->Export(Gauge(1), SystemClocks().Monotonic() + milliseconds(300), {});
    ASSERT_TRUE(err);
    EXPECT_EQ(IsRetryable(err), c.retryable) << err.message();
    // A refusal names the collector's code and message, so whoever drops the
    // data can say why.
    if (!c.retryable) {
      EXPECT_THAT(err.message(), ::testing::MatchesRegex("rpc error: code = [A-Za-z]+ desc = injected failure"));
    }
    (*r)->SetDelay(milliseconds(0));
    (*r)->Shutdown();
  }
}

TEST_F(OtlpExportTest, EachRequestOfALargeExportHasItsOwnTime) {
  // Three requests or more, each answered after 600 ms, with one second per
  // request: a shared deadline would fail the last ones.
  auto exporter = MakeExporter(receiver_->endpoint_url(), milliseconds(1'500));
  const ResourceMetrics big = Gauge(20'000, 250);
  ASSERT_GE(EncodeExportRequests(big).size(), 3u);
  receiver_->SetDelay(milliseconds(600));
  EXPECT_NO_ERROR(exporter->Export(big, SystemClocks().Monotonic() + milliseconds(1'500), {}));
  EXPECT_EQ(receiver_->Points().size(), 20'000u);
}

TEST_F(OtlpExportTest, PartialSuccessIsReportedAndHandedToTheCallback) {
  receiver_->SetPartialSuccess(5, "5 points had no name");
  OtlpExporterOptions o;
  WithInsecure(o);
  ASSERT_FALSE(WithEndpointUrl(o, receiver_->endpoint_url()));
  std::vector<std::pair<int64_t, std::string>> seen;
  o.on_partial_success = [&seen](int64_t rejected, std::string_view message) {
    seen.emplace_back(rejected, std::string(message));
  };
  auto exporter = OtlpGrpcExporter::Create(o);
  ASSERT_TRUE(exporter.ok());
  EXPECT_NO_ERROR((*exporter)->Export(Gauge(3), SystemClocks().Monotonic() + milliseconds(5'000), {}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 5);
  EXPECT_EQ(seen[0].second, "5 points had no name");
  // The standard-error line stays.
  EXPECT_THAT(errors_.lines(), ::testing::Contains(::testing::HasSubstr("5 metric data points rejected")));

  receiver_->SetPartialSuccess(0, "");
  EXPECT_NO_ERROR((*exporter)->Export(Gauge(3), SystemClocks().Monotonic() + milliseconds(5'000), {}));
  EXPECT_EQ(seen.size(), 1u) << "a plain success is no partial success";
}

// A self-signed certificate for `name`, made with openssl in `dir`; false
// when openssl is missing.
bool MakeCertificate(const std::filesystem::path& dir, const std::string& name) {
  const std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN={0} "
      "-addext subjectAltName=DNS:{0} -keyout {1}/key.pem -out {1}/cert.pem >/dev/null 2>&1",
      name, dir.string());
  return std::system(cmd.c_str()) == 0;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(OtlpTlsTest, HandshakeFailuresNameTheirReason) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("otlp_tls_test_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_TRUE(MakeCertificate(dir, "localhost")) << "openssl is needed (Debian package openssl)";
  const std::string cert = ReadAll(dir / "cert.pem");
  auto receiver = OtlpReceiver::StartTls("localhost:0", cert, ReadAll(dir / "key.pem"));
  ASSERT_TRUE(receiver.ok()) << receiver.error().message();
  const int port = (*receiver)->port();

  const struct {
    const char* name;
    std::string url;
    std::string roots;  // empty: the system's roots
    std::string reason;
  } cases[] = {
      {"self-signed, not trusted", fmt::format("https://localhost:{}", port), "", "certificate verify failed"},
      {"trusted, another name", fmt::format("https://127.0.0.1:{}", port), cert, "name mismatch"},
  };
  ErrorCapture errors;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OtlpExporterOptions o;
    ASSERT_FALSE(WithEndpointUrl(o, c.url));
    ASSERT_FALSE(o.insecure);
    o.root_certificates_pem = c.roots;
    o.retry.enabled = false;
    auto exporter = OtlpGrpcExporter::Create(o);
    ASSERT_TRUE(exporter.ok());
    // A handshake that fails ends the export at once; the long deadline is
    // for slow machines and emulators, where a handshake takes seconds.
    const Error err = (*exporter)->Export(Gauge(1), SystemClocks().Monotonic() + milliseconds(20'000), {});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), ::testing::HasSubstr(c.reason));
  }
  // Trusted and the right name: delivered, no stale reason attached.
  OtlpExporterOptions o;
  ASSERT_FALSE(WithEndpointUrl(o, fmt::format("https://localhost:{}", port)));
  o.root_certificates_pem = cert;
  auto exporter = OtlpGrpcExporter::Create(o);
  ASSERT_TRUE(exporter.ok());
  EXPECT_NO_ERROR((*exporter)->Export(Gauge(1), SystemClocks().Monotonic() + milliseconds(20'000), {}));
  (*receiver)->Shutdown();
  fs::remove_all(dir);
}

// What a request costs on the uplink: its size plus gRPC's 5-byte message
// prefix, or with gzip on what gzip makes of it, never more than the
// uncompressed size (gRPC then sends it as it is).
TEST(OtlpWireBytesTest, CountsWhatGzipMakesOfTheRequest) {
  std::string repetitive;
  for (int i = 0; i < 20'000; ++i) repetitive += "app_latency overwrite_field_name latency trein 4711 ";
  std::string noise(100'000, '\0');
  std::minstd_rand rng(7);
  for (char& c : noise) c = static_cast<char>(rng());
  struct Case {
    std::string name;
    bool gzip;
    const std::string* request;
    uint64_t at_least, at_most;
  };
  const Case cases[] = {
      {"plain", false, &repetitive, repetitive.size() + 5, repetitive.size() + 5},
      {"gzip, repetitive", true, &repetitive, 100, repetitive.size() / 50},
      {"gzip, incompressible", true, &noise, noise.size() + 5, noise.size() + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OtlpExporterOptions o;
    o.target = "127.0.0.1:1";
    o.insecure = true;
    o.gzip = c.gzip;
    auto exporter = OtlpGrpcExporter::Create(o);
    ASSERT_TRUE(exporter.ok()) << exporter.error().message();
    const uint64_t wire = (*exporter)->WireBytes(*c.request);
    EXPECT_GE(wire, c.at_least);
    EXPECT_LE(wire, c.at_most);
  }
}

}  // namespace
}  // namespace vorlap::otel
