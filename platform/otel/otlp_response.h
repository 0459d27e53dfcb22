// What a collector answers, read from its protobuf wire form without
// generated message classes: the partial success of an export response, and
// the retry delay a failed call's status details may carry. Together with
// otlp_encoding.h this keeps the protobuf runtime out of the service: the
// exporter sends and receives bytes only.
//
// Fields of an unknown number are skipped, as protobuf does; input that is
// not well-formed gives "nothing there" (nullopt), never a crash.
//
// Thread-safe (pure functions).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlap::otel {

// opentelemetry.proto.collector.metrics.v1.ExportMetricsPartialSuccess.
struct PartialSuccess {
  int64_t rejected_data_points = 0;
  std::string error_message;
};

// The partial_success field of an ExportMetricsServiceResponse; nullopt when
// the response has none or is malformed.
std::optional<PartialSuccess> DecodePartialSuccess(std::string_view response);

// The retry delay of the first google.rpc.RetryInfo among the details of a
// serialized google.rpc.Status (the "grpc-status-details-bin" trailer);
// nullopt when there is none or the bytes are malformed. A negative delay
// counts as zero.
std::optional<std::chrono::nanoseconds> DecodeRetryDelay(std::string_view status_details);

}  // namespace vorlap::otel
