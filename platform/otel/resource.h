// The default resource: what the service reports about itself with every
// export.
//
// service.name = OTEL_SERVICE_NAME, else a "service.name" in
// OTEL_RESOURCE_ATTRIBUTES, else "unknown_service:<executable name>";
// telemetry.sdk.name / .language / .version name this SDK; further
// attributes come from OTEL_RESOURCE_ATTRIBUTES ("key=value,key2=value2",
// values percent-decoded). A malformed entry of that variable is reported on
// standard error and skipped.
//
// Thread-safe (pure functions of the environment given).
#pragma once

#include <string>

#include "platform/otel/environment.h"
#include "platform/otel/metric_data.h"

namespace vorlap::otel {

inline constexpr std::string_view kSdkName = "vorlap-otel";
inline constexpr std::string_view kSdkLanguage = "cpp";
inline constexpr std::string_view kSdkVersion = "0.1.0";

Resource DefaultResource(const EnvLookup& env = ProcessEnv);

// The base name of the running executable (from /proc/self/exe).
std::string ExecutableName();

// Percent-decodes `text` ("%20" -> " "); a "%" not followed by two hex digits
// is an error.
bool PercentDecode(std::string_view text, std::string* out);

}  // namespace vorlap::otel
