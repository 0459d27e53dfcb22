// The line grammar's reference: its regular expression (line_grammar.h) run
// through RE2, which the hand scanner ScanLine is tested and fuzzed against.
// Test-only: the library vorlap_vandrel_scraper_oracle is linked into the
// tests, the fuzz target and the benchmark, never into the service.
//
// Thread-safe (the compiled expression is immutable).
#pragma once

#include <string_view>

#include "vandrel/scraper/line_grammar.h"

namespace vorlap::vandrel::scraper {

// What ScanLine does, through RE2 with the expression; slower.
bool MatchLineRegexp(std::string_view line, LineGroups& groups);

}  // namespace vorlap::vandrel::scraper
