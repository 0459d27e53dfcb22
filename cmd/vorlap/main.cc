// The vorlap service: start-up in one fixed order, the start line, the wait
// for SIGINT/SIGTERM, and shutdown in one fixed order.
//
// Any start-up failure ends the process with a fatal log line (status 1).
// After an orderly shutdown the process exits with status 0 without running
// static destructors, as threads it does not own (gRPC's) may still run.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "async/http_server.h"
#include "async/periodic_task.h"
#include "cmd/vorlap/check_config.h"
#include "cmd/vorlap/otel_setup.h"
#include "config/loader.h"
#include "internal/config.h"
#include "internal/scrapers/legacy.h"
#include "internal/selfobs/self_metrics.h"
#include "logging/init_logger.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/flags.h"
#include "platform/base/signal_queue.h"
#include "platform/base/time.h"
#include "platform/base/wait_group.h"
#include "platform/log/logger.h"
#include "platform/otel/buffer_directory.h"
#include "platform/otel/meter_provider.h"
#include "qv-health/router.h"
#include "qv-health/status.h"
#include "qv-health/status_page.h"
#include "rollingstock/rollingstock.h"

namespace vorlap {

namespace {

// Fixed when the program is built.
constexpr std::string_view kVersion = VORLAP_VERSION;
constexpr std::string_view kBuildDate = VORLAP_BUILD_DATE;

constexpr std::string_view kServiceName = "vorlap";
constexpr std::string_view kDefaultSpoolDirectory = "/var/lib/check_mk_agent/spool";

// An exception nothing caught ends here rather than in the runtime's bare
// "terminate called after throwing ..." on standard error: the standard
// library throws std::system_error when a thread cannot be created (a
// thread or address-space limit) and std::bad_alloc when memory cannot be
// had. Both end with a fatal log line naming what failed (status 1).
[[noreturn]] void OnTerminate() {
  std::string what = "an unknown exception";
  std::string_view message = "unexpected exception";
  try {
    if (const std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
    message = "terminated without an exception";
    what.clear();
  } catch (const std::system_error& e) {
    message = "cannot get a system resource (a thread cannot be created, or a lock or limit failed)";
    what = e.what();
  } catch (const std::bad_alloc& e) {
    message = "out of memory (memory cannot be had)";
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  try {
    VLOG_FATAL().Field("error", what).Msg(message);
  } catch (...) {
  }
  // The logger could not even format the line (no memory left).
  constexpr std::string_view kLast = "fatal: out of memory or another system resource\n";
  (void)!::write(STDERR_FILENO, kLast.data(), kLast.size());
  std::_Exit(1);
}

}  // namespace

// What shutdown stops. Each start-up step that starts something stores here
// how to stop it; shutdown calls what is set, in its fixed order.
struct Stoppers {
  std::function<void()> shutdown_server;                // HTTP server (graceful, waits); owns the server
  std::function<Error(std::stop_token)> shutdown_otel;  // meter provider, last
};

// Blocks until SIGINT or SIGTERM, then stops everything in order. A SIGHUP,
// SIGUSR1 or SIGUSR2 (registered at start-up) is logged and otherwise
// ignored.
int WaitAndShutdown(std::stop_source& cancel, WaitGroup& wg, Stoppers& stoppers) {
  // Registered only now: until the start line the signals keep their default
  // action. From here on a second signal is absorbed.
  Result<SignalQueue*> sigs = RegisterSignals({SIGINT, SIGTERM});
  if (!sigs) VLOG_FATAL().Err(sigs.error()).Msg("cannot register signal handlers");
  for (int sig = (*sigs)->Wait(); sig != SIGINT && sig != SIGTERM; sig = (*sigs)->Wait()) {
    if (sig == SIGHUP) {
      VLOG_WARN().Msg("configuration is read at start-up only; restart to apply changes");
    } else {
      // A user signal (a log-rotation script's, say): the service has no use
      // for one, and must not die of it.
      VLOG_WARN().Msgf("{} received and ignored: the service has no use for it",
                       sig == SIGUSR1 ? "SIGUSR1" : "SIGUSR2");
    }
  }

  cancel.request_stop();
  if (stoppers.shutdown_server) stoppers.shutdown_server();
  wg.Wait();
  if (stoppers.shutdown_otel) (void)stoppers.shutdown_otel(std::stop_token());
  // The server's last owner: dropping it joins the handler threads (one may
  // still run past the shutdown's deadline), before Run destroys the
  // SelfMetrics the status pages read.
  stoppers.shutdown_server = nullptr;
  return 0;
}

int Run(int argc, char** argv) {
  const Time start_time = Now();
  flags::SetProcessArgs(argc, argv);

  // A closed reader of standard output must not end the service: a failed
  // write is an error of that write. SIGHUP does not reload anything, and
  // SIGUSR1 and SIGUSR2 (whose default action ends a process) have no use
  // here; they are held from here on (the threads started later inherit the
  // blocked mask) and logged once the service runs.
  std::signal(SIGPIPE, SIG_IGN);
  if (Result<SignalQueue*> hup = RegisterSignals({SIGHUP, SIGUSR1, SIGUSR2}); !hup) {
    VLOG_FATAL().Err(hup.error()).Msg("cannot register signal handlers");
  }

  // 1. Every line from here on names its caller.
  logger::SetReportCaller(true);

  // The command line first: -h and a bad option end the process here (status
  // 0 or 2), so help works without the vehicle identity.
  const bool* check_config = flags::CommandLine().Bool(
      "check-config", /*default_value=*/false,
      "check the configuration as start-up does, print it (secrets redacted) and every problem,\n"
      "then exit: 0 when the service would start, 1 when it would refuse");
  const std::string config_path = config::getConfigFilePathFromFlag(kServiceName);
  if (*check_config) {
    std::string report;
    const int status = checkConfig(config_path, report);
    std::fwrite(report.data(), 1, report.size(), stdout);
    return status;
  }

  // 2-3. Vehicle identity.
  Result<std::string> train_type = rollingstock::GetRollingStockRSUType();
  if (!train_type) VLOG_FATAL().Err(train_type.error()).Msg("rsu type fetch error");
  Result<std::string> rolling_stock_number = rollingstock::GetRollingStockNumber();
  if (!rolling_stock_number) VLOG_FATAL().Err(rolling_stock_number.error()).Msg("rollingstock number fetch error");

  // 4. Root cancellation, wait group, empty configuration.
  std::stop_source cancel;
  WaitGroup wg;
  internal::Config config = internal::NewConfig();
  Stoppers stoppers;

  // 5. Configuration: file named by -config, VORLAP__* and OTEL_ENDPOINT;
  //    then the one check of its values. Both report on standard error, with
  //    the logger's initial settings.
  std::vector<std::string> unknown_keys;
  if (Error err = config::LoadInto(config, kServiceName, config_path,
                                   config::EnvMapping{{"OTEL_ENDPOINT", "otel_endpoint"}}, &unknown_keys)) {
    VLOG_FATAL().Err(err).Msg("cannot load service configuration");
  }
  if (!unknown_keys.empty()) {
    constexpr size_t kNamed = 20;  // one line stays readable
    std::string keys = fmt::format(
        "{}", fmt::join(unknown_keys.begin(), unknown_keys.begin() + std::min(kNamed, unknown_keys.size()), ", "));
    if (unknown_keys.size() > kNamed) keys += fmt::format(" and {} more", unknown_keys.size() - kNamed);
    VLOG_WARN().Field("keys", keys).Msg("configuration keys that are not settings are ignored");
  }
  if (Error err = config.Validate()) VLOG_FATAL().Err(err).Msg("invalid service configuration");

  // 6. Logger from config.Logging: from here on entries reach only the
  //    outputs it configures (standard output, log files).
  logging::InitLogger(config.Logging);

  // 7. Health router.
  auto [health_router, router_err] = qv_health::NewRouter(std::string(kServiceName));
  if (router_err) VLOG_FATAL().Err(router_err).Msg("cannot initialize health http router");

  // The threads started from here on (ours and the libraries') inherit
  // SIGINT and SIGTERM blocked, so the signals reach this thread only. Until
  // the guard is released they stay pending and then take their default
  // action, as before.
  SignalBlockGuard block_signals({SIGINT, SIGTERM});

  // The service's reports on itself (status page, own metrics), fed by the
  // scraper and the export queue. Owned here, and only here; lent as a raw
  // pointer to the status routes (HTTP handler threads), the pipeline's
  // export observer (reader, sender, main) and the scraper's observer
  // (runner). It outlives every borrower: the runner is joined and the
  // pipeline shut down in WaitAndShutdown, the server's handler threads are
  // joined when it drops the server, and the scraper and the runner,
  // declared after it, are destroyed before it.
  qv_health::ServiceStatus identity;
  identity.service_name = std::string(kServiceName);
  identity.version = std::string(kVersion);
  identity.build = std::string(kBuildDate);
  identity.vehicle_number = *rolling_stock_number;
  identity.unit_type = *train_type;
  identity.start_time = start_time;
  identity.self_metrics = !config.DisableSelfMetrics;
  if (Result<otel::OtlpExporterOptions> options = otelExporterOptions(config.OTelEndpoint)) {
    identity.export_side.endpoint = displayEndpoint(*options);
  }
  selfobs::SelfMetricsOptions self_options{*rolling_stock_number, std::move(identity)};
  //   The status page's last hour, per read interval (the reader's own
  //   default when none is configured).
  self_options.read_interval = effectiveReadInterval(config.ReadInterval);
  const auto self_metrics = std::make_unique<selfobs::SelfMetrics>(std::move(self_options));
  qv_health::StatusPageOptions page_options;
  if (config.ScrapeInterval > std::chrono::nanoseconds::zero()) page_options.refresh = config.ScrapeInterval;
  if (Error err = qv_health::RegisterStatusRoutes(
          *health_router, [status = self_metrics.get()] { return status->Status(); },
          [status = self_metrics.get()] { return status->StatusGeneration(); }, page_options)) {
    VLOG_FATAL().Err(err).Msg("cannot initialize health http router");
  }

  // 8-9. Export pipeline; from here on an orderly shutdown ends with its
  //      shutdown.
  //      The buffer directory is opened (made) and locked once, here: one
  //      service per directory. A directory that cannot be opened is
  //      reported by the queue, which then buffers in memory.
  std::unique_ptr<otel::BufferDirectory> buffer_directory;
  if (!config.Buffer.Directory.empty()) {
    Result<std::unique_ptr<otel::BufferDirectory>> opened =
        otel::BufferDirectory::Open(config.Buffer.Directory, /*make=*/true);
    if (opened) {
      buffer_directory = std::move(*opened);
    } else if (opened.error().Is(otel::ErrBufferDirectoryInUse)) {
      VLOG_FATAL().Err(opened.error()).Msg("buffer directory is in use by another process");
    }
  }
  const BufferSettings buffer{.directory = config.Buffer.Directory,
                              .max_size_in_mb = config.Buffer.MaxSizeInMB,
                              .max_age = config.Buffer.MaxAge,
                              .live_first = config.Buffer.Order == "live_first",
                              .max_drain_rate = config.Buffer.MaxDrainRate,
                              .opened = buffer_directory.get()};
  // The provider: shared by main (meters for the scraper and the self
  // metrics), the shutdown operation and the process-wide slot
  // (otel::SetMeterProvider); see otel_setup.h. Never destroyed before the
  // process ends.
  std::shared_ptr<otel::MeterProvider> meter_provider;
  Result<OTelShutdown> shutdown_otel = setupOTelMeter(cancel.get_token(), config.ReadInterval, config.OTelEndpoint,
                                                      buffer, self_metrics.get(), &meter_provider);
  if (!shutdown_otel) VLOG_FATAL().Err(shutdown_otel.error()).Msg("cannot setup otel meter");
  stoppers.shutdown_otel = std::move(*shutdown_otel);

  // 10-11. The scraper on the configured spool directory and its task runner;
  //        the first scan comes one scrape interval from now.
  const std::string spool_dir =
      config.SpoolDirectory.empty() ? std::string(kDefaultSpoolDirectory) : config.SpoolDirectory;
  //        It records on the scraper's meter of the provider set up above.
  const otel::Meter scraper_meter = meter_provider->GetMeter(internal::scrapers::kMeterName);
  std::unique_ptr<internal::scrapers::Legacy> legacy_scraper =
      internal::scrapers::NewLegacy(spool_dir, *rolling_stock_number, internal::scrapers::DefaultFileAgeIgnore,
                                    scraper_meter, internal::scrapers::LimitsFromConfig(config.SpoolLimits));
  //        The service's own metrics on their own meter, unless turned off.
  if (!config.DisableSelfMetrics) self_metrics->UseMeter(meter_provider->GetMeter(selfobs::kMeterName));
  legacy_scraper->SetObserver(self_metrics.get());
  std::unique_ptr<async::PeriodicTask> runner =
      async::NewPeriodicTask("legacy-vorlap", *legacy_scraper, config.ScrapeInterval, /*preSetupDone=*/nullptr,
                             /*disabled=*/false, /*startImmediately=*/false, async::DefaultMaxLogLines);
  runner->Start(cancel.get_token(), wg);

  // 12. HTTP server on every interface, the configured port, the health router.
  stoppers.shutdown_server = async::StartServer(wg, "", config.Service.Port, health_router);

  block_signals.Release();

  // 13. The start line.
  VLOG_INFO().Msgf("Started {}:{} built at {} on RSU {} {}", kServiceName, kVersion, kBuildDate, *train_type,
                   *rolling_stock_number);

  return WaitAndShutdown(cancel, wg, stoppers);
}

}  // namespace vorlap

int main(int argc, char** argv) {
  std::set_terminate(vorlap::OnTerminate);
  const int status = vorlap::Run(argc, argv);
  // Everything Run started has been stopped and joined; threads of libraries
  // may remain, so no static destructor may run.
  std::fflush(nullptr);
  std::_Exit(status);
}
