// Fuzz target of the exporter's endpoint URL handling. Each input is one
// configured endpoint text. Checks:
//  - ParseEndpointUrl returns on any text, and a parsed scheme is lower case;
//  - WithEndpointUrl returns an error and leaves the options untouched when
//    the text does not parse, and otherwise takes the host part as the
//    target and picks TLS exactly for the scheme "https";
//  - an error text never holds what RedactEndpoint hides (userinfo, query,
//    fragment).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/otel/endpoint_url.h"
#include "platform/otel/error_report.h"
#include "platform/otel/otlp_exporter_options.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The parts RedactEndpoint hides, cut here on their own: from the
// authority's start to the last "@", then the query and the fragment.
std::vector<std::string_view> HiddenParts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  if (const size_t at = text.rfind('@'); at != std::string_view::npos) {
    const size_t slashes = text.find("//");
    const size_t start = slashes == std::string_view::npos || slashes > at ? 0 : slashes + 2;
    parts.push_back(text.substr(start, at - start));
    rest = text.substr(at);
  }
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) parts.push_back(rest.substr(hash + 1));
  if (const size_t q = rest.substr(0, hash).find('?'); q != std::string_view::npos) {
    parts.push_back(rest.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1));
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = vorlap::otel::ParseEndpointUrl(text);
  if (url.ok()) {
    for (char c : url->scheme) {
      if (c >= 'A' && c <= 'Z') Fail("scheme not lower-cased");
    }
  }

  static const bool quiet = [] {
    // The option setter reports unparsable texts; keep the fuzzer's output
    // (and its crash reports) readable.
    (void)vorlap::otel::SetErrorSinkForTesting([](std::string_view) {});
    return true;
  }();
  (void)quiet;

  vorlap::otel::OtlpExporterOptions options;
  options.target = "default:1";
  options.insecure = true;
  const vorlap::Error err = vorlap::otel::WithEndpointUrl(options, text);
  if (!url.ok()) {
    if (!err) Fail("no error for an unparsable url");
    if (options.target != "default:1" || !options.insecure) Fail("options changed by an unparsable url");
    // Each hidden part that reads like a secret (a dozen letters and digits
    // or more: such a part is valid wherever it stands, so overwriting it
    // changes no parse), searched in the error, less the redacted text it
    // quotes. The error may spell a hidden part without leaking it: its own
    // words (the fuzzer learns them), the redaction's marker beside them, or
    // the quoted host. So a part counts as leaked only when the error for
    // the same text with that part overwritten (by 'x's, the same length)
    // does not hold it too.
    const auto without_quote = [](std::string message, const std::string& quoted) {
      if (quoted.size() >= 4) {
        for (size_t at = message.find(quoted); at != std::string::npos; at = message.find(quoted, at)) {
          message.erase(at, quoted.size());
        }
      }
      return message;
    };
    const std::string message = without_quote(err.message(), vorlap::otel::RedactEndpoint(text));
    for (const std::string_view hidden : HiddenParts(text)) {
      const bool secret_like = hidden.size() >= 12 && std::all_of(hidden.begin(), hidden.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      });
      if (!secret_like || message.find(hidden) == std::string::npos) continue;
      std::string other(text);
      other.replace(static_cast<size_t>(hidden.data() - text.data()), hidden.size(), hidden.size(), 'x');
      vorlap::otel::OtlpExporterOptions other_options;
      const vorlap::Error other_err = vorlap::otel::WithEndpointUrl(other_options, other);
      const std::string other_message =
          other_err ? without_quote(other_err.message(), vorlap::otel::RedactEndpoint(other)) : std::string();
      if (other_message.find(hidden) == std::string::npos) Fail("a hidden part of the endpoint in an error");
    }
    return 0;
  }
  if (err) Fail("error for a url that parses");
  if (options.target != url->host) Fail("target is not the host part");
  if (options.insecure == (url->scheme == "https")) Fail("transport does not follow the scheme");
  return 0;
}
