// OtlpHeaders: the headers sent as gRPC metadata with every OTLP export, as
// read from OTEL_EXPORTER_OTLP_[METRICS_]HEADERS, and the check that gRPC
// would accept each of them.
//
// Header values carry credentials: no error text of this unit holds a value
// (nor any part of an entry that does not parse); a key is named, escaped.
// gRPC refuses an illegal header only when it sends it, and then aborts the
// process and prints the value; so every header is checked here, before an
// exporter is built.
//
// Thread-safe (pure functions).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace vorlap::otel {

using OtlpHeaders = std::vector<std::pair<std::string, std::string>>;

// Parses the variable's text: entries "key=value" separated by ","; around
// the key and the value, spaces and tabs are trimmed, then each is
// percent-decoded ("%20" is a space) and the key lower-cased; empty entries
// are skipped. Every header must pass CheckGrpcHeader. Error: the first entry
// that has no "=", an empty key, a bad "%" escape, or a header gRPC would
// refuse; the text names the entry's position (1-based) and, for a header
// that parsed, its key.
Result<OtlpHeaders> ParseOtlpHeaders(std::string_view text);

// No error when gRPC accepts the header: a key of one or more of "a-z 0-9 -
// _ .", not starting with "grpc-" (reserved); for a key that does not end in
// "-bin", a value of printable ASCII bytes only (0x20 to 0x7e; a "-bin"
// value may hold any byte). Error: names the key (escaped) and the rule.
Error CheckGrpcHeader(std::string_view key, std::string_view value);

}  // namespace vorlap::otel
