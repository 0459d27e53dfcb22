// Settings of the OTLP/gRPC metric exporter, and the standard environment
// variables that fill them.
//
// Build them as the service does: start from the defaults, apply
// `ApplyOtlpEnvironment` (the OTEL_EXPORTER_OTLP_* variables; a METRICS_
// variable wins over the general one), then the service's own options
// (`WithInsecure`, `WithEndpointUrl`), so the service's options win. An
// endpoint that does not parse and a header gRPC would refuse are errors
// (there is no fallback: the caller refuses to start); another malformed
// variable is reported on standard error and ignored. Header values are never
// written anywhere (they carry credentials), nor an endpoint's userinfo,
// query or fragment (RedactEndpoint).
//
// Plain value type; thread-compatible.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/otel/environment.h"
#include "platform/otel/otlp_headers.h"

namespace vorlap::otel {

// Retry of a failed export request on transient gRPC status codes: waits grow
// from `initial_interval` by `multiplier` up to `max_interval`, each spread
// by +/- `randomization`; no retry starts after `max_elapsed`, and none runs
// past the export's deadline.
struct RetrySettings {
  bool enabled = true;
  std::chrono::nanoseconds initial_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds max_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds max_elapsed = std::chrono::minutes(1);
  double multiplier = 1.5;
  double randomization = 0.5;
};

struct OtlpExporterOptions {
  // gRPC target, host and port ("collector:4317"); empty = every export fails.
  std::string target = "localhost:4317";
  // The endpoint URL's path; kept for reports, not used by gRPC.
  std::string url_path = "/v1/metrics";
  // Plaintext when true, else TLS.
  bool insecure = false;
  // TLS: PEM roots to trust; empty = the system's root certificates.
  std::string root_certificates_pem;
  // TLS client certificate and key (PEM), both or neither.
  std::string client_certificate_pem;
  std::string client_key_pem;
  // Sent as gRPC metadata with every export; each passes CheckGrpcHeader
  // (otlp_headers.h), which the exporter checks again when it is built.
  OtlpHeaders headers;
  // Time allowed for one export, its retries included.
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  bool gzip = false;
  RetrySettings retry;
  // Cap on the channel's reconnect back-off, so exports resume soon after the
  // collector comes back.
  std::chrono::milliseconds max_reconnect_backoff = std::chrono::seconds(5);
  // Called (on the exporting thread) with each partial success the collector
  // answers: the points it rejected and its message. Optional; the partial
  // success is reported on standard error either way.
  std::function<void(int64_t rejected_points, std::string_view message)> on_partial_success;
  // Called (on the exporting thread) after each attempt that reached the
  // collector or timed out on the way, with the request's size on the wire
  // (after gzip when on, gRPC's message prefix included, HTTP/2 and TLS
  // framing not). An attempt that found no connection counts nothing.
  // Optional.
  std::function<void(uint64_t bytes)> on_wire_bytes;
};

// Applies OTEL_EXPORTER_OTLP_[METRICS_]{ENDPOINT, INSECURE, HEADERS, TIMEOUT,
// COMPRESSION, CERTIFICATE, CLIENT_CERTIFICATE, CLIENT_KEY}. Error (joined,
// each naming its variable, never a header value, the endpoint redacted): ENDPOINT does
// not parse or has no host; HEADERS does not parse or holds a header gRPC
// would refuse (ParseOtlpHeaders). Those settings are then left as they were.
[[nodiscard]] Error ApplyOtlpEnvironment(OtlpExporterOptions& options, const EnvLookup& env = ProcessEnv);

// Plaintext transport.
void WithInsecure(OtlpExporterOptions& options);

// The endpoint URL: when `url` parses, the target becomes its host part, the
// URL path its path, and the transport plaintext unless the scheme is
// "https". When it does not parse, nothing changes and the error is
// "otlpmetric: parse endpoint url: parse "<url>": <reason>" with the URL
// redacted (RedactEndpoint).
[[nodiscard]] Error WithEndpointUrl(OtlpExporterOptions& options, std::string_view url);

}  // namespace vorlap::otel
