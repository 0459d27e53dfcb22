// The service configuration record.
//
// Created empty by NewConfig (no defaults: every member zero or empty), filled
// once by the configuration loader at start-up, then only read. What an empty
// or zero member means is decided where it is used. Not thread-safe for
// writing; written only on the main thread before other threads start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "logging/logging_config.h"
#include "platform/base/error.h"

namespace vorlap::internal {

// Signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// The shortest scrape or export interval the service accepts: below it a
// scan or an export would run nearly without pause.
inline constexpr Duration kMinInterval = std::chrono::milliseconds(100);

// Validate's failure for a missing scrape interval, recognisable in its
// joined result; text "scrape interval unspecified".
extern const Error& ErrScrapeIntervalUnspecified;

// The error for an interval `value` of the setting `name` that is positive
// but below kMinInterval: names the setting, the value read and the minimum,
// and, for a value below one millisecond, that a YAML number without a unit
// counts nanoseconds (e.g. `scrape_interval 60ns is below the minimum of
// 100ms; a YAML number without a unit counts nanoseconds: write 60s`).
Error IntervalTooShort(std::string_view name, Duration value);

struct ServiceConfig {
  int64_t Port = 0;  // "port": TCP port of the health server, 0..65535; 0 lets the system choose
};

// Where collections wait while exports fail (see docs/configuration.md).
struct BufferConfig {
  std::string Directory;     // "directory": on-disk buffer; empty = memory only
  int64_t MaxSizeInMB = 0;   // "max_size_in_mb": cap on the directory; <= 0 = 256
  Duration MaxAge{0};        // "max_age": collections that waited longer are dropped; <= 0 = 24h
  std::string Order;         // "order": "oldest_first" (default, also when empty) or "live_first"
  int64_t MaxDrainRate = 0;  // "max_drain_rate": bytes per second for the catch-up; <= 0 = no limit
};

// Bounds on what spool files may cost; zero or negative keeps the default.
struct SpoolLimitsConfig {
  int64_t MaxMetricsPerFile = 0;  // "max_metrics_per_file": default 100000 metrics in one file's store
  int64_t MaxMetricsTotal = 0;    // "max_metrics_total": default 1000000 metrics in all stores together
  int64_t MaxBytesPerFile = 0;    // "max_bytes_per_file": default 16777216 (16 MiB) read from one file per scan
};

struct Config {
  ServiceConfig Service;            // "service"
  std::string OTelEndpoint;         // "otel_endpoint": collector URL (OTLP/gRPC); empty: see the exporter
  logging::Config Logging;          // "logging"
  std::string SpoolDirectory;       // "spool_directory": empty = /var/lib/check_mk_agent/spool
  Duration ReadInterval{0};         // "read_interval": export period; <= 0 keeps the exporter's default
  Duration ScrapeInterval{0};       // "scrape_interval": spool scan period; required
  BufferConfig Buffer;              // "buffer"
  SpoolLimitsConfig SpoolLimits;    // "spool_limits"
  bool DisableSelfMetrics = false;  // "disable_self_metrics": true turns the service's own metrics off

  // The one check of the loaded settings, called by start-up before anything
  // uses them. Reports every bad setting at once, as one joined error in the
  // order below, each naming the key and the value read:
  //  - service.port outside 0..65535;
  //  - scrape_interval zero (ErrScrapeIntervalUnspecified), negative, or
  //    below kMinInterval (IntervalTooShort);
  //  - read_interval positive but below kMinInterval (zero or negative keeps
  //    the exporter's default).
  // An empty spool_directory or otel_endpoint is no error (see the members).
  // Changes nothing.
  Error Validate() const;
};

// The configuration key of each member, for the configuration loader
// (config/decode.h): `visit(key, member)` once per member, in order.
template <typename Visit>
void VisitFields(Visit&& visit, ServiceConfig& c) {
  visit("port", c.Port);
}
template <typename Visit>
void VisitFields(Visit&& visit, BufferConfig& c) {
  visit("directory", c.Directory);
  visit("max_size_in_mb", c.MaxSizeInMB);
  visit("max_age", c.MaxAge);
  visit("order", c.Order);
  visit("max_drain_rate", c.MaxDrainRate);
}
template <typename Visit>
void VisitFields(Visit&& visit, SpoolLimitsConfig& c) {
  visit("max_metrics_per_file", c.MaxMetricsPerFile);
  visit("max_metrics_total", c.MaxMetricsTotal);
  visit("max_bytes_per_file", c.MaxBytesPerFile);
}
template <typename Visit>
void VisitFields(Visit&& visit, Config& c) {
  visit("service", c.Service);
  visit("otel_endpoint", c.OTelEndpoint);
  visit("logging", c.Logging);
  visit("spool_directory", c.SpoolDirectory);
  visit("read_interval", c.ReadInterval);
  visit("scrape_interval", c.ScrapeInterval);
  visit("buffer", c.Buffer);
  visit("spool_limits", c.SpoolLimits);
  visit("disable_self_metrics", c.DisableSelfMetrics);
}

// A new record with every member empty or zero.
inline Config NewConfig() { return Config{}; }

}  // namespace vorlap::internal
