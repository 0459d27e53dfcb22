/*
 * Builds the attributes a service reports about itself from built-in values and two environment
 * variables. DefaultResource gathers key and value pairs from the weakest source to the strongest
 * and turns the list into a Resource at the end; ExecutableName supplies the fallback service name
 * and PercentDecode the values of the attribute list. No state is kept between calls.
 */
#include "platform/base/ascii.h"
#include "platform/otel/resource.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "platform/otel/error_report.h"

namespace vorlap::otel {
bool PercentDecode(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%2" has size 2, so 0 + 2 >= 2 rejects it before
    // text[i + 2] is read.
    if (i + 2 >= text.size()) return false;
    const int hi = HexDigitValue(text[i + 1]);
    const int lo = HexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string ExecutableName() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the length comes from its return value.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "unknown";
  std::string_view path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Resource DefaultResource(const EnvLookup& env) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("service.name", "unknown_service:" + ExecutableName());
  pairs.emplace_back("telemetry.sdk.language", std::string(kSdkLanguage));
  pairs.emplace_back("telemetry.sdk.name", std::string(kSdkName));
  pairs.emplace_back("telemetry.sdk.version", std::string(kSdkVersion));

  std::optional<std::string> from_env = env ? env("OTEL_RESOURCE_ATTRIBUTES") : std::nullopt;
  if (from_env) {
    std::string_view rest = *from_env;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view entry = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (StripBlanks(entry).empty()) continue;
      const size_t eq = entry.find('=');
      std::string key(StripBlanks(entry.substr(0, eq)));
      std::string value;
      // The test for a missing '=' must come first: eq + 1 would wrap to 0 and the whole entry
      // would be decoded as the value. An empty value, as in "k=", is accepted.
      if (eq == std::string_view::npos || key.empty() || !PercentDecode(StripBlanks(entry.substr(eq + 1)), &value)) {
        ReportError(fmt::format("otel: OTEL_RESOURCE_ATTRIBUTES: skipping malformed entry {:?}", entry));
        continue;
      }
      pairs.emplace_back(std::move(key), std::move(value));
    }
  }
  // Added last so that it overrides a service.name from the list; an empty variable counts as
  // unset.
  std::optional<std::string> service = env ? env("OTEL_SERVICE_NAME") : std::nullopt;
  if (service && !service->empty()) pairs.emplace_back("service.name", *service);

  // Later pairs win for equal keys (AttributeSet keeps the last).
  std::vector<Attribute> attrs;
  attrs.reserve(pairs.size());
  for (const auto& [k, v] : pairs) attrs.push_back(Attribute{k, v});
  return Resource{AttributeSet(std::span<const Attribute>(attrs)), ""};
}

}  // namespace vorlap::otel
