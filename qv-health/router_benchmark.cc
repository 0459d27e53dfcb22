// What routing costs per health request: the /infoz handler called directly,
// the same request through the health router (routing context, route-name
// and readiness middleware), and a whole HTTP exchange over loopback on a
// kept-alive connection.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/http/testing/test_client.h"
#include "platform/log/logger.h"
#include "qv-health/handler.h"
#include "qv-health/router.h"

namespace vorlap::qv_health {
namespace {

http::Request InfoRequest() {
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/infoz";
  return r;
}

void BM_InfoHandlerDirect(benchmark::State& state) {
  const handler h = newHandler("vorlap");
  const http::Request r = InfoRequest();
  // The recorder is built inside the timed loop, so its cost is part of the figure here and in the
  // router benchmark alike, and cancels out when the two are compared.
  for (auto _ : state) {
    http::ResponseRecorder rec;
    h.getInfo(rec, r);
    benchmark::DoNotOptimize(rec.body().data());
  }
}
BENCHMARK(BM_InfoHandlerDirect);

void BM_InfoThroughRouter(benchmark::State& state) {
  auto [router, err] = NewRouter("vorlap");
  const http::Request r = InfoRequest();
  for (auto _ : state) {
    http::ResponseRecorder rec;
    router->ServeHTTP(rec, r);
    benchmark::DoNotOptimize(rec.body().data());
  }
}
BENCHMARK(BM_InfoThroughRouter);

void BM_InfoOverLoopback(benchmark::State& state) {
  logger::SetMainOutput(nullptr);
  auto [router, err] = NewRouter("vorlap");
  WaitGroup wg;
  // Taken before the server starts: a port that is listening later but is not in this list is the
  // server's.
  const std::vector<uint16_t> before = http::testing::ListeningPorts(::getpid());
  auto shutdown = router->ListenAndServe(wg, "127.0.0.1", 0);
  // If no new port shows up within 10 seconds the value is 0, and the check on the dialled
  // connection below ends the benchmark.
  const uint16_t port = http::testing::WaitForListeningPort(::getpid(), std::chrono::seconds(10), before).value_or(0);
  auto conn = http::testing::TestConnection::Dial(port);
  for (int i = 0; i < 500 && !conn.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    conn = http::testing::TestConnection::Dial(port);
  }
  // SkipWithError only marks the run as failed, so the function must still stop the server and
  // return by itself.
  if (!conn.ok()) {
    state.SkipWithError("server did not start");
    shutdown();
    return;
  }
  // Each answer is read before the next request goes out, so one exchange is in flight at a time.
  for (auto _ : state) {
    (void)(*conn)->Send("GET /infoz HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = (*conn)->ReadResponse();
    benchmark::DoNotOptimize(res.ok());
  }
  conn = Error("closed");
  shutdown();
}
BENCHMARK(BM_InfoOverLoopback);

}  // namespace
}  // namespace vorlap::qv_health
