// The export queue and the gRPC exporter together, through a controllable
// link in front of the receiver: what the collector gets when the network
// between is thin or leaves a connection dead.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/otel/export_queue.h"
#include "platform/otel/otlp_grpc_exporter.h"
#include "platform/otel/testing/otlp_receiver.h"
#include "platform/otel/testing/tcp_link.h"

namespace vorlap::otel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::OtlpReceiver;
using testing::TcpLink;

// `points` points of one gauge, value `n`, each with an attribute of about
// 60 bytes.
ResourceMetrics Collection(int n, int points) {
  MetricData m;
  m.name = "link_test";
  for (int i = 0; i < points; ++i) {
    NumberPoint p;
    p.attributes = AttributeSet({{"i", std::to_string(i)}, {"pad", std::string(60, 'a' + static_cast<char>(i % 26))}});
    p.as_double = n;
    m.points.push_back(std::move(p));
  }
  ResourceMetrics rm;
  rm.scope_metrics.push_back(ScopeMetrics{InstrumentationScope{"test", "", ""}, {std::move(m)}});
  return rm;
}

struct Pipeline {
  std::unique_ptr<OtlpReceiver> receiver;
  std::unique_ptr<TcpLink> link;
  std::unique_ptr<ExportQueue> queue;
};

// Receiver, link and queue; each request gets `timeout`.
Pipeline Start(std::chrono::nanoseconds timeout, size_t min_request_bytes = 32u << 10) {
  Pipeline p;
  p.receiver = std::move(*OtlpReceiver::Start());
  p.link = std::move(*TcpLink::Start(static_cast<uint16_t>(p.receiver->port())));
  OtlpExporterOptions eo;
  eo.target = p.link->target();
  eo.insecure = true;
  eo.timeout = timeout;
  Result<std::unique_ptr<OtlpGrpcExporter>> exporter = OtlpGrpcExporter::Create(eo);
  EXPECT_TRUE(exporter.ok());
  ExportQueueOptions qo;
  qo.interval = seconds(60);
  qo.request_timeout = timeout;
  qo.request_retry = eo.retry;
  qo.min_request_bytes = min_request_bytes;
  qo.warn = [](std::string_view) {};
  qo.info = [](std::string_view) {};
  p.queue = std::make_unique<ExportQueue>(std::move(*exporter), std::move(qo));
  return p;
}

// Values of the points received, in arrival order.
std::vector<double> Values(const OtlpReceiver& receiver) {
  std::vector<double> v;
  for (const testing::ReceivedPoint& p : receiver.Points()) v.push_back(std::get<double>(p.value));
  return v;
}

bool WaitForPoints(const OtlpReceiver& receiver, size_t n, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (receiver.Points().size() >= n) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return receiver.Points().size() >= n;
}

// A collection that cannot cross the link within one request's time goes in
// smaller requests, in order, and arrives whole; before, every request ran
// into the timeout and was sent again from the start. Requests start small,
// so none is sent twice for being too big.
TEST(DeliveryLinkTest, AThinLinkGetsSmallerRequestsAndEveryPoint) {
  // 8,000 bytes a second and 4 s per request: a request over about 32 kB
  // never gets its answer in time; the collection is about 40 kB. (Requests
  // aim at half the timeout: 4 s leaves a loaded machine's stalls room.)
  Pipeline p = Start(seconds(4), 2u << 10);
  p.link->SetBandwidth(8'000);
  ASSERT_TRUE(p.queue->Export(Collection(1, 400), SystemClocks().Monotonic(), {}).ok());
  ASSERT_TRUE(WaitForPoints(*p.receiver, 400, seconds(90)));
  EXPECT_EQ(Values(*p.receiver), std::vector<double>(400, 1));
  EXPECT_GT(p.receiver->Requests().size(), 2u) << "in several requests";
  EXPECT_EQ(p.queue->Stats().duplicates, 0u) << "no request was sent too big for the link";
  ASSERT_TRUE(p.queue->Export(Collection(2, 400), SystemClocks().Monotonic(), {}).ok());
  ASSERT_TRUE(WaitForPoints(*p.receiver, 800, seconds(90)));
  std::vector<double> expected(400, 1);
  expected.insert(expected.end(), 400, 2);
  EXPECT_EQ(Values(*p.receiver), expected);
  (void)p.queue->Shutdown(SystemClocks().Monotonic());
}

// A connection left silently dead (a lost NAT mapping) while new ones pass:
// the request on it times out, and the next goes on a fresh connection.
TEST(DeliveryLinkTest, AConnectionLeftDeadIsReplaced) {
  Pipeline p = Start(seconds(2));
  ASSERT_TRUE(p.queue->Export(Collection(1, 1), SystemClocks().Monotonic(), {}).ok());
  ASSERT_TRUE(WaitForPoints(*p.receiver, 1, seconds(10)));
  const uint64_t connections = p.link->counts().accepted;
  p.link->SetMode(TcpLink::Mode::kOldConnectionsDead);
  ASSERT_TRUE(p.queue->Export(Collection(2, 1), SystemClocks().Monotonic(), {}).ok());
  ASSERT_TRUE(WaitForPoints(*p.receiver, 2, seconds(60)));
  EXPECT_EQ(Values(*p.receiver), (std::vector<double>{1, 2}));
  EXPECT_GT(p.link->counts().accepted, connections) << "a new connection";
  (void)p.queue->Shutdown(SystemClocks().Monotonic());
}

}  // namespace
}  // namespace vorlap::otel
