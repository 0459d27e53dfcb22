#include "platform/otel/otlp_exporter_options.h"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/base/ascii.h"
#include "platform/otel/endpoint_url.h"
#include "platform/otel/error_report.h"
#include "platform/otel/resource.h"

namespace vorlap::otel {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The METRICS_ variant of `suffix` when set, else the general one, with the
// name that was used.
std::optional<std::pair<std::string, std::string>> Lookup(const EnvLookup& env, std::string_view suffix) {
  if (!env) return std::nullopt;
  for (const std::string& name :
       {fmt::format("OTEL_EXPORTER_OTLP_METRICS_{}", suffix), fmt::format("OTEL_EXPORTER_OTLP_{}", suffix)}) {
    if (std::optional<std::string> v = env(name); v && !v->empty()) return std::pair{name, *v};
  }
  return std::nullopt;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

void ApplyPemFile(const EnvLookup& env, std::string_view suffix, std::string& out) {
  auto v = Lookup(env, suffix);
  if (!v) return;
  std::optional<std::string> pem = ReadFile(v->second);
  if (!pem) {
    ReportError(fmt::format("otlpmetric: {}: cannot read {:?}", v->first, v->second));
    return;
  }
  out = std::move(*pem);
}

}  // namespace

void ApplyOtlpEnvironment(OtlpExporterOptions& options, const EnvLookup& env) {
  if (auto v = Lookup(env, "ENDPOINT")) {
    Result<EndpointUrl> url = ParseEndpointUrl(v->second);
    if (!url || url->host.empty()) {
      ReportError(fmt::format("otlpmetric: ignoring {}={:?}: {}", v->first, v->second,
                              url ? std::string("no host in URL") : url.error().message()));
    } else {
      options.target = url->host;
      options.url_path = url->path;
      options.insecure = url->scheme == "http" || url->scheme == "unix";
    }
  }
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
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view rest = v->second;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view entry = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (Trim(entry).empty()) continue;
      const size_t eq = entry.find('=');
      std::string key;
      std::string value;
      if (eq == std::string_view::npos || !PercentDecode(Trim(entry.substr(0, eq)), &key) || Trim(key).empty() ||
          !PercentDecode(Trim(entry.substr(eq + 1)), &value)) {
        // The entry's text may hold a credential: name only its position.
        ReportError(fmt::format("otlpmetric: {}: skipping a malformed header entry", v->first));
        continue;
      }
      headers.emplace_back(AsciiStrToLower(Trim(key)), std::move(value));
    }
    options.headers = std::move(headers);
  }
  if (auto v = Lookup(env, "TIMEOUT")) {
    int64_t ms = 0;
    const std::string& t = v->second;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
    if (ec != std::errc() || end != t.data() + t.size() || ms <= 0) {
      ReportError(fmt::format("otlpmetric: ignoring {}={:?}: not a positive number of milliseconds", v->first, t));
    } else {
      options.timeout = std::chrono::milliseconds(ms);
    }
  }
  if (auto v = Lookup(env, "COMPRESSION")) {
    const std::string c = AsciiStrToLower(Trim(v->second));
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
}

void WithInsecure(OtlpExporterOptions& options) { options.insecure = true; }

void WithEndpointUrl(OtlpExporterOptions& options, std::string_view url) {
  Result<EndpointUrl> parsed = ParseEndpointUrl(url);
  if (!parsed) {
    ReportError(fmt::format("otlpmetric: parse endpoint url url={:?} error={:?}", url, parsed.error().message()));
    return;
  }
  options.target = parsed->host;
  options.url_path = parsed->path;
  options.insecure = parsed->scheme != "https";
}

}  // namespace vorlap::otel
