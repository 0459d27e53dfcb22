// The reading grammar of a metric line.
//
// A line is matched as a whole against
//
//   ^(?P<check>[a-zA-Z0-9_\-\.]+)[ \t]+(?P<multi>multi,)?(?P<type>[a-zA-Z0-9_\-\.]+)
//   (?:\:(?P<unit>[A-Za-z]+)?(?P<rate>\/[A-Za-z]+)?)?[ \t]+(?P<title>[a-zA-Z0-9_\-\.\$/*#]+)
//   (?:,(?P<subtitle>[a-zA-Z0-9_\-\.\$/*#]+))?[ \t]+(?P<value>[^ ]+)(?:[ \t]+(?P<threshold>[a-zA-Z0-9_\-\.]+))?$
//
// (one expression, written here on three lines) with leftmost-first, greedy
// matching, bytes read as Latin-1. `ScanLine` is a hand-written scanner that
// gives exactly the groups of that expression in one linear pass without
// backtracking; it is what the parser uses. `MatchLineRegexp`
// (line_grammar_oracle.h, test-only) runs the expression itself through RE2
// and is the reference the scanner is tested and fuzzed against.
//
// Thread-safe: pure functions.
#pragma once

#include <string_view>

namespace vorlap::vandrel::scraper {

// The named groups of a matched line, as views into the matched text. A group
// that takes no part in the match is empty.
struct LineGroups {
  std::string_view check;
  std::string_view multi;  // "multi," or empty
  std::string_view type;
  std::string_view unit;
  std::string_view rate;  // with its leading "/"
  std::string_view title;
  std::string_view subtitle;
  std::string_view value;
  std::string_view threshold;
};

// The expression above, as one text.
extern const char kGenericMetricPattern[];

// Matches `line` (the whole text). On a match fills `groups` (views into
// `line`) and returns true; otherwise returns false and `groups` is unspecified.
bool ScanLine(std::string_view line, LineGroups& groups);

// Matches the part of the grammar after the title or subtitle,
// `[ \t]+(?P<value>[^ ]+)(?:[ \t]+(?P<threshold>...))?$`, against `tail`: the
// rest of a line whose beginning matched up to the end of its title or
// subtitle. On a match sets `value` and `threshold` (views into `tail`; an
// absent threshold is empty) and returns true. ScanLine ends with exactly
// this step, so a line matches as a whole if and only if its beginning does
// and this matches the rest.
bool ScanLineTail(std::string_view tail, std::string_view& value, std::string_view& threshold);

}  // namespace vorlap::vandrel::scraper
