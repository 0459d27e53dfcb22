// Test support for the line grammar: generators of realistic, mutated and
// random metric lines, and the comparison of the hand scanner with the
// expression. Used by the unit tests and the fuzz target; not part of the
// service.
//
// Thread-compatible: the generators use the random engine they are given.
#pragma once

#include <random>
#include <string>
#include <string_view>

namespace vorlap::vandrel::scraper::testing_lines {

// A plausible line of any kind (sometimes with an unknown kind or unit, odd
// separators, leading or trailing blanks, values with tabs, ':' and ',').
std::string RealisticLine(std::mt19937_64& rng);

// `line` after one to four random edits that favour spaces, tabs, ':', ',',
// the "multi," marker and cuts.
std::string MutatedLine(std::mt19937_64& rng, std::string line);

// A short line drawn from the grammar's separators and a few other bytes.
std::string RandomLine(std::mt19937_64& rng);

// Runs ScanLine and MatchLineRegexp on `line`; returns the empty text when
// they agree on the outcome and on every group (text and position), else a
// description of the first difference.
std::string CompareScannerWithExpression(std::string_view line);

}  // namespace vorlap::vandrel::scraper::testing_lines
