/*
 * Fills exporter options from the OTLP environment variables or from an endpoint URL given by the
 * caller. An option is overwritten only when its variable is set and usable, so values already
 * present serve as defaults. A bad endpoint or header list is collected and returned in one joined
 * error, while other bad values are reported and passed over.
 */
#include "platform/otel/otlp_exporter_options.h"

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "platform/base/ascii.h"
#include "platform/base/duration.h"
#include "platform/otel/endpoint_url.h"
#include "platform/otel/error_report.h"
#include "platform/otel/resource.h"

namespace vorlap::otel {
namespace {

// The METRICS_ variant of `suffix` when set, else the general one, with the
// name that was used.
std::optional<std::pair<std::string, std::string>> Lookup(const EnvLookup& env, std::string_view suffix) {
  // An empty std::function would throw when called, so no lookup function is treated as nothing
  // being set.
  if (!env) return std::nullopt;
  for (const std::string& name :
       {fmt::format("OTEL_EXPORTER_OTLP_METRICS_{}", suffix), fmt::format("OTEL_EXPORTER_OTLP_{}", suffix)}) {
    // A variable set to the empty string counts as unset: an empty METRICS_ variant falls through
    // to the general name.
    if (std::optional<std::string> v = env(name); v && !v->empty()) return std::pair{name, *v};
  }
  return std::nullopt;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Tells a read error in the middle of the file from its normal end, so a partly read PEM is not
  // used.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

void ApplyPemFile(const EnvLookup& env, std::string_view suffix, std::string& out) {
  auto v = Lookup(env, suffix);
  if (!v) return;
  std::optional<std::string> pem = ReadFile(v->second);
  if (!pem) {
    // The option keeps its earlier content when the file cannot be read.
    ReportError(fmt::format("otlpmetric: {}: cannot read {:?}", v->first, v->second));
    return;
  }
  out = std::move(*pem);
}

}  // namespace

Error ApplyOtlpEnvironment(OtlpExporterOptions& options, const EnvLookup& env) {
  // Errors are gathered rather than returned at once, so one bad variable does not keep the later
  // ones from being applied.
  std::vector<Error> errors;
  if (auto v = Lookup(env, "ENDPOINT")) {
    Result<EndpointUrl> url = ParseEndpointUrl(v->second);
    if (!url) {
      errors.push_back(Error::Wrap(url.error(), fmt::format("{}: %w", v->first)));
    } else if (url->host.empty()) {
      // The URL passes through RedactEndpoint before it enters the message.
      errors.push_back(Error(fmt::format("{}: no host in URL {:?}", v->first, RedactEndpoint(v->second))));
    } else {
      options.target = url->host;
      options.url_path = url->path;
      options.insecure = url->scheme == "http" || url->scheme == "unix";
    }
  }
  // Read after the endpoint so that an explicit flag overrides what the scheme implied: an http
  // URL with INSECURE=false ends with insecure off.
  if (auto v = Lookup(env, "INSECURE")) {
    const std::string b = AsciiStrToLower(v->second);
    if (b == "true") {
      options.insecure = true;
    } else if (b == "false") {
      options.insecure = false;
    } else {
      ReportError(fmt::format("otlpmetric: ignoring {}={:?}: not true or false", v->first, v->second));
    }
  }
  if (auto v = Lookup(env, "HEADERS")) {
    Result<OtlpHeaders> headers = ParseOtlpHeaders(v->second);
    if (headers) {
      options.headers = std::move(*headers);
    } else {
      errors.push_back(Error::Wrap(headers.error(), fmt::format("{}: %w", v->first)));
    }
  }
  if (auto v = Lookup(env, "TIMEOUT")) {
    if (const std::optional<std::chrono::milliseconds> ms = ParsePositiveMillis(v->second)) {
      options.timeout = *ms;
    } else {
      ReportError(
          fmt::format("otlpmetric: ignoring {}={:?}: not a positive number of milliseconds", v->first, v->second));
    }
  }
  if (auto v = Lookup(env, "COMPRESSION")) {
    const std::string c = AsciiStrToLower(StripBlanks(v->second));
    if (c == "gzip") {
      options.gzip = true;
    } else if (c == "none") {
      options.gzip = false;
    } else {
      ReportError(fmt::format("otlpmetric: ignoring {}={:?}: not gzip or none", v->first, v->second));
    }
  }
  ApplyPemFile(env, "CERTIFICATE", options.root_certificates_pem);
  ApplyPemFile(env, "CLIENT_CERTIFICATE", options.client_certificate_pem);
  ApplyPemFile(env, "CLIENT_KEY", options.client_key_pem);
  return Error::Join(errors);
}

void WithInsecure(OtlpExporterOptions& options) { options.insecure = true; }

Error WithEndpointUrl(OtlpExporterOptions& options, std::string_view url) {
  Result<EndpointUrl> parsed = ParseEndpointUrl(url);
  // Returns before any assignment, so a URL that does not parse leaves the options as they were.
  if (!parsed) return Error::Wrap(parsed.error(), "otlpmetric: parse endpoint url: %w");
  options.target = parsed->host;
  options.url_path = parsed->path;
  options.insecure = parsed->scheme != "https";
  return Error();
}

}  // namespace vorlap::otel
