// The configuration check behind "vorlap -check-config": loads the
// configuration exactly as start-up does (the file, the VORLAP__* overrides,
// OTEL_ENDPOINT, the OTEL_* variables of the exporter, the start-up check of
// the values) without starting anything, and writes a report for the person
// about to roll it out:
//   - the vehicle identity, or that it is missing (not a problem here: the
//     packaging sets it in the unit's environment, a shell often does not);
//   - the effective configuration, every secret redacted: an endpoint's
//     userinfo, query and fragment, every header value;
//   - keys that name no setting (warnings: the service starts and ignores
//     them);
//   - every problem, one per line, as "<key>: <reason>";
//   - the verdict.
//
// Not thread-safe (reads the process environment; run once, on main).
#pragma once

#include <string>

#include "platform/otel/environment.h"

namespace vorlap {

// The report (see above) on `out`. Returns the exit status: 0 when the
// service would start with this configuration, 1 when it would refuse.
int checkConfig(const std::string& configPath, std::string& out, const otel::EnvLookup& env = otel::ProcessEnv);

}  // namespace vorlap
