// otlp_debug_receiver: a stand-in collector for trying the service out.
//
// Listens for OTLP/gRPC metric exports and prints every data point it
// receives, one per line: "metric=<name> value=<value> <key>=<value> ...".
//
//   otlp_debug_receiver [host:port]     (default 127.0.0.1:4317)
//
// Runs until SIGINT or SIGTERM.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/otel/testing/otlp_receiver.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
    fmt::print(stderr, "Usage: {} [host:port]   (default 127.0.0.1:4317)\n", argv[0]);
    return argc > 2 ? 2 : 0;
  }
  const std::string address = argc == 2 ? argv[1] : "127.0.0.1:4317";

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  auto receiver = vorlap::otel::testing::OtlpReceiver::Start(address);
  if (!receiver) {
    fmt::print(stderr, "{}\n", receiver.error().message());
    return 1;
  }
  (*receiver)->KeepRequests(false);  // print and forget: memory stays flat
  (*receiver)->OnRequest([](const vorlap::otel::testing::OtlpReceiver::Request& request) {
    std::string out;
    for (const auto& point : vorlap::otel::testing::FlattenRequest(request)) {
      out += vorlap::otel::testing::FormatPoint(point);
      out += '\n';
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  });
  fmt::print(stderr, "listening on {}\n", (*receiver)->target());

  int sig = 0;
  sigwait(&signals, &sig);
  (*receiver)->Shutdown();
  return 0;
}
