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

#include "logging/logging_config.h"
#include "platform/base/error.h"

namespace vorlap::internal {

// Signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// The failures Validate reports, each recognisable in its joined result.
extern const Error& ErrServicePortUnspecified;     // "service server port unspecified"
extern const Error& ErrSpoolDirectoryUnspecified;  // "spool directory unspecified"
extern const Error& ErrReadIntervalUnspecified;    // "read interval unspecified"
extern const Error& ErrScrapeIntervalUnspecified;  // "scrape interval unspecified"

struct ServiceConfig {
  int64_t Port = 0;  // "port": TCP port of the health server; 0 lets the system choose
};

// Bounds on what spool files may cost; zero or negative keeps the default.
struct SpoolLimitsConfig {
  int64_t MaxMetricsPerFile = 0;  // "max_metrics_per_file": default 100000 metrics in one file's store
  int64_t MaxMetricsTotal = 0;    // "max_metrics_total": default 1000000 metrics in all stores together
  int64_t MaxBytesPerFile = 0;    // "max_bytes_per_file": default 16777216 (16 MiB) read from one file per scan
};

struct Config {
  ServiceConfig Service;        // "service"
  std::string OTelEndpoint;     // "otel_endpoint": collector URL (OTLP/gRPC); empty: see the exporter
  logging::Config Logging;      // "logging"
  std::string SpoolDirectory;   // "spool_directory": empty = /var/lib/check_mk_agent/spool
  Duration ReadInterval{0};     // "read_interval": export period; <= 0 keeps the exporter's default
  Duration ScrapeInterval{0};   // "scrape_interval": spool scan period; must be positive to start
  SpoolLimitsConfig SpoolLimits;  // "spool_limits"

  // Reports every missing required setting at once: one joined error, the
  // messages in the order port, spool directory, read interval, scrape
  // interval. Compares with zero/emptiness only. Changes nothing.
  Error Validate() const;
};

// The configuration key of each member, for the configuration loader
// (config/decode.h): `visit(key, member)` once per member, in order.
template <typename Visit>
void VisitFields(Visit&& visit, ServiceConfig& c) {
  visit("port", c.Port);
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
  visit("spool_limits", c.SpoolLimits);
}

// A new record with every member empty or zero.
inline Config NewConfig() { return Config{}; }

}  // namespace vorlap::internal
