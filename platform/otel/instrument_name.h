// The OpenTelemetry instrument name rules: non-empty, at most 255
// characters, an ASCII letter first, then ASCII letters, digits, "_", ".",
// "-" and "/". The meter checks every name it is asked for against them.
//
// Thread-safe (a pure function and a constant).
#pragma once

#include <string_view>

#include "platform/base/error.h"

namespace vorlap::otel {

// The error an instrument name that breaks the rules is wrapped in.
extern const Error& ErrInvalidInstrumentName;

// Checks `name` against the instrument name syntax; the error names the rule
// broken and `Is` ErrInvalidInstrumentName. Nil when the name is valid.
Error ValidateInstrumentName(std::string_view name);

}  // namespace vorlap::otel
