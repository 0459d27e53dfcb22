// OtlpGrpcExporter: sends collections to an OpenTelemetry collector with the
// OTLP MetricsService/Export call over gRPC.
//
// Attempt is one Export call with its typed outcome (transport.h), read from
// the gRPC status code: transient failures (UNAVAILABLE, CANCELLED,
// DEADLINE_EXCEEDED, ABORTED, OUT_OF_RANGE, DATA_LOSS; RESOURCE_EXHAUSTED
// only when the collector sends a retry delay) are retryable, with the
// collector's RetryInfo delay; others are refusals for good, and their error
// names the collector's code and message. Send, for use without the export
// queue, encodes nothing itself: it applies the retry rule of sender.h to
// Attempt within the options' timeout (capped by the caller's deadline:
// MetricExporter's Export sends each request of a collection with its own
// time). The connection is made at the first export and re-made by gRPC
// after an outage; keepalive pings drop a connection that stops answering
// while a call waits on it. A partial success answered by the collector
// is reported on standard error and handed to the options'
// on_partial_success. Each call's deadline is on the monotonic clock, so a
// step of the wall clock changes nothing.
//
// gzip (options.gzip): every message is compressed once, on this side,
// and handed to gRPC as a message already compressed (sent as it is under
// the call's gzip encoding): Attempt compresses the request itself, at
// zlib's default level (gRPC's), and AttemptGzip takes a joinable gzip
// member compressed beforehand (the export queue's records, joined for a
// catch-up). The bytes on the wire (on_wire_bytes) are then the message's
// size plus its 5-byte prefix, known without a second pass.
//
// TLS: a failed handshake's reason ("certificate verify failed", "name
// mismatch") reaches only gRPC's own log. The first exporter built installs a
// process-wide gRPC log function that still writes every gRPC log line to
// standard error and also notes such reasons; a call that fails after one
// carries it in its error ("... (TLS handshake failed: <reason>)")
// (otlp_grpc_exporter_tls.h).
//
// Ownership: owns the gRPC channel. Thread-safe for one Export at a time (the
// reader's guarantee) plus Shutdown after it.
#pragma once

#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/otel/metric_exporter.h"
#include "platform/otel/otlp_exporter_options.h"

namespace grpc {
class ByteBuffer;
}  // namespace grpc

namespace vorlap::otel {

class OtlpGrpcExporter final : public MetricExporter {
 public:
  // Builds the exporter; nothing is connected yet. Error: the transport cannot
  // be built from the options, or a header fails CheckGrpcHeader.
  static Result<std::unique_ptr<OtlpGrpcExporter>> Create(OtlpExporterOptions options);
  ~OtlpGrpcExporter() override;

  // One encoded request with its retries, until `deadline` or the options'
  // timeout from now, whichever comes first. Errors read like "rpc error:
  // code = Unavailable desc = ...", prefixed by "context deadline exceeded: "
  // when retries ran out of time.
  Error Send(std::string_view request, Clocks::MonoTime deadline, std::stop_token cancel) override;
  // One call, until `deadline` or the options' timeout from now, whichever
  // comes first.
  // With gzip on, the request is compressed here (once per attempt, at
  // zlib's default level, as gRPC would) and sent as it is.
  AttemptOutcome Attempt(std::string_view request, Clocks::MonoTime deadline, std::stop_token cancel) override;
  // With gzip on: the member goes on the wire as it is, in a message marked
  // gzip-compressed; no compression on this side. With gzip off: refused.
  AttemptOutcome AttemptGzip(std::string_view member, Clocks::MonoTime deadline, std::stop_token cancel) override;
  bool SendsGzip() const override;
  std::chrono::nanoseconds RetryDelay() const override;
  // With gzip on: the size of the request as gRPC compresses it (gzip at
  // zlib's default level) plus the message's 5-byte prefix; else its size
  // plus the prefix.
  uint64_t WireBytes(std::string_view request) const override;
  // The member's size plus the prefix.
  uint64_t MemberWireBytes(std::string_view member) const override;
  void ResetConnection() override;
  Error Shutdown(Clocks::MonoTime deadline) override;

  const OtlpExporterOptions& options() const;

 private:
  struct Impl;
  explicit OtlpGrpcExporter(std::unique_ptr<Impl> impl);
  // One Export call with `message` (`wire_bytes` on the uplink).
  AttemptOutcome Call(const grpc::ByteBuffer& message, uint64_t wire_bytes, Clocks::MonoTime deadline,
                      std::stop_token cancel);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlap::otel
