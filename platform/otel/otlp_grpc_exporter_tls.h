// The reasons of failed TLS handshakes, which gRPC gives the failed call
// only as "Handshake read failed" or "failed to connect" and otherwise
// writes to nothing but its own log: InstallGrpcLog installs, once for the
// process, a gRPC log function that notes each such reason (numbered, the
// last few kept) and still writes every line of gRPC's log to standard
// error. The OTLP/gRPC exporter (otlp_grpc_exporter.h) adds the reasons
// seen during a call to its error.
//
// Process-wide state, never destroyed (gRPC may log during exit);
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlap::otel {

// Installs the log function (the first call only).
void InstallGrpcLog();
// How many reasons were noted so far.
uint64_t TlsFailureSequence();
// The reasons noted after `since` (distinct, oldest first, "; " between
// them); nullopt when there was none.
std::optional<std::string> TlsFailureSince(uint64_t since);
// The reason in one of gRPC's TLS log lines or error messages, or empty
// when it is about something else ("certificate verify failed", "name
// mismatch").
std::string TlsReasonOf(std::string_view message);

}  // namespace vorlap::otel
