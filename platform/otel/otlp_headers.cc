/*
 * Turns text such as "a=1,b=2" into checked gRPC headers. ParseOtlpHeaders splits the text, trims
 * and percent-decodes each part, and only then calls CheckGrpcHeader, so an escape can't bring in
 * a byte the check forbids. The first bad entry ends the parse with an error in place of the
 * headers.
 */
#include "platform/otel/otlp_headers.h"

#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/otel/resource.h"

namespace vorlap::otel {
namespace {

bool KeyByteLegal(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

}  // namespace

Error CheckGrpcHeader(std::string_view key, std::string_view value) {
  if (key.empty()) return Error("header with an empty key");
  for (const char c : key) {
    if (!KeyByteLegal(c)) {
      return Error(fmt::format("header {:?}: a key may hold only a-z, 0-9, \"-\", \"_\" and \".\"", key));
    }
  }
  if (key.starts_with("grpc-"))
    return Error(fmt::format("header {:?}: keys starting with \"grpc-\" are reserved", key));
  // gRPC lets "-bin" keys carry arbitrary bytes, so their values skip the printable ASCII check
  // below.
  if (key.ends_with("-bin")) return Error();
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e) {
      return Error(fmt::format(
          "header {:?}: the value holds a control or non-ASCII byte (value not shown; trailing line feed?)", key));
    }
  }
  return Error();
}

Result<OtlpHeaders> ParseOtlpHeaders(std::string_view text) {
  OtlpHeaders headers;
  int position = 0;
  while (!text.empty()) {
    // Splitting comes before decoding, so "%2C" puts a comma inside a value.
    const size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Blank entries count too: in "a=1,,b" the error names entry 3.
    ++position;
    if (StripBlanks(entry).empty()) continue;
    // The first "=" splits, so "k=a=b" has the value "a=b".
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return Error(fmt::format("header entry {}: no \"=\"", position));
    std::string key;
    if (!PercentDecode(StripBlanks(entry.substr(0, eq)), &key)) {
      return Error(fmt::format("header entry {}: bad \"%\" escape in the key", position));
    }
    // Must precede the check, which rejects capitals.
    key = AsciiStrToLower(key);
    std::string value;
    if (!PercentDecode(StripBlanks(entry.substr(eq + 1)), &value)) {
      return Error(fmt::format("header entry {} ({:?}): bad \"%\" escape in the value", position, key));
    }
    if (Error err = CheckGrpcHeader(key, value)) {
      return Error::WithCause(fmt::format("header entry {}: {}", position, err.message()), err);
    }
    // A repeated key is appended again, not merged.
    headers.emplace_back(std::move(key), std::move(value));
  }
  return headers;
}

}  // namespace vorlap::otel
