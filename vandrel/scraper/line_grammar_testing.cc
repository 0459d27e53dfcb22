/*
 * Builds lines by drawing pieces from small tables, and runs both matchers on a line to describe
 * where they first differ. RealisticLine follows the field order of the grammar with a few
 * deliberate breaks, MutatedLine damages a line it is given, and RandomLine strings fragments
 * together. The draws come from the caller's engine, so adding or removing one changes the lines
 * generated after it.
 */
#include "vandrel/scraper/line_grammar_testing.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <vector>

#include "vandrel/scraper/line_grammar.h"
#include "vandrel/scraper/line_grammar_oracle.h"

namespace vorlap::vandrel::scraper::testing_lines {

namespace {

// Refers to the caller's engine, which must outlive it; short-lived Pickers on one engine
// therefore continue a single sequence.
class Picker {
 public:
  explicit Picker(std::mt19937_64& rng) : rng_(rng) {}
  // `n` must be at least 1, as a remainder by 0 is undefined; the result is 0 to n - 1.
  size_t Below(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }
  // The reference points into the braced list, which lives only to the end of the caller's full
  // expression, so callers must copy the item.
  template <typename T>
  const T& From(std::initializer_list<T> items) {
    return items.begin()[Below(items.size())];
  }

 private:
  std::mt19937_64& rng_;
};

std::string Separator(Picker& p) {
  if (p.Chance(80)) return " ";
  return p.From<std::string>({"\t", "  ", " \t", "\t ", "\t\t", "   "});
}

std::string Name(Picker& p, bool title_chars) {
  std::string s = p.From<std::string>({"app", "qv-sys", "net.eth0", "c_1", "disk", "latency", "x", "A9"});
  if (title_chars && p.Chance(30)) {
    s = p.From<std::string>({"/", "#", "$", "_", "*", ".", "-"}) + s +
        p.From<std::string>({"/log", "#", "$$x", "__y", "*", "", ".", "/"});
  }
  return s;
}

std::string Value(Picker& p, std::string_view type) {
  if (type == "gauge") {
    return p.From<std::string>({"12.5", "-3", "1e3", "NaN", "+Inf", "0x1p3", "1_000.5", ".5", "abc", "5\t10"});
  }
  if (type == "rate") return p.From<std::string>({"17", "12.7", "-1.5", "18446744073709551616", "1e3", "0"});
  if (type == "state") return p.From<std::string>({"ok", "OK", "crit", "True", "degraded", "warn"});
  if (type == "timestamp") return p.From<std::string>({"1700000000", "1700000000.5", "-1.5", "1e9", "+12"});
  return p.From<std::string>({"hello", "a/b:c,d", "x\ty", "\xff\xfe", "multi,", "a:b", "--", "\t"});
}

// Space, tab, ':' and ',' are listed twice and so make up 8 of the 30 entries. This is a char
// array without a terminator: '\0' is an ordinary entry and sizeof is the number of entries.
const char kAlphabet[] = {' ', '\t', ' ', '\t', ':', ',', ':', ',', '/', '#', '$', '*', '+', 'a', 'B', 'm',
                          '1', '.', '-', '_', 'x', '\xff', '\n', '\0', 'e', 's', 'u', 'l', 't', 'i'};

std::string Fragment(Picker& p) {
  if (p.Chance(10)) return "multi,";
  // Reached in 90% of calls, so blank runs come in 9% and single bytes in 81%.
  if (p.Chance(10)) return p.From<std::string>({"  ", "\t\t", " \t ", "\t \t"});
  return std::string(1, kAlphabet[p.Below(sizeof kAlphabet)]);
}

}  // namespace

std::string RealisticLine(std::mt19937_64& rng) {
  Picker p(rng);
  const std::string type = p.Chance(90)
                               ? p.From<std::string>({"gauge", "gauge", "gauge", "rate", "state", "string", "timestamp"})
                               : p.From<std::string>({"stats", "histogram", "foo", "Gauge", "multi"});
  const bool multi = p.Chance(30);
  std::string line;
  if (p.Chance(5)) line += p.From<std::string>({" ", "  ", "\t"});
  line += Name(p, /*title_chars=*/false) + Separator(p);
  if (multi || p.Chance(3)) line += "multi,";
  line += type;
  if (p.Chance(40)) {
    line += ":";
    if (p.Chance(80)) line += p.From<std::string>({"ms", "B", "kB", "Kb", "S", "Min", "kbps", "xyz"});
    if (p.Chance(30)) line += p.From<std::string>({"/s", "/m", "/h", "/x"});
  }
  line += Separator(p) + Name(p, /*title_chars=*/true);
  // Works as an exclusive or: a multi line gets a subtitle in 95% of cases, another line in 5%.
  // The grammar accepts the marker and the subtitle independently.
  if (multi != p.Chance(5)) {
    // Two appends, not `"," + Name(...)`: GCC 12 at -O3 reports a false
    // -Wrestrict inside libstdc++ for a literal prepended to a temporary.
    line += ',';
    line += Name(p, /*title_chars=*/true);
  }
  line += Separator(p) + Value(p, type);
  if (p.Chance(30)) line += Separator(p) + p.From<std::string>({"10", "100.0", "0", "-5", "x.y", "+5", "1:2"});
  if (p.Chance(10)) line += p.From<std::string>({" ", "  ", "\t", " \t", "\t ", " \t \t"});
  return line;
}

std::string MutatedLine(std::mt19937_64& rng, std::string line) {
  Picker p(rng);
  const size_t edits = 1 + p.Below(4);
  for (size_t e = 0; e < edits; ++e) {
    // The + 1 keeps the bound positive for an empty line and lets `at` be the end, where an insert
    // appends and an erase or overwrite is skipped.
    const size_t at = p.Below(line.size() + 1);
    switch (p.Below(6)) {
      case 0:
      case 1:
        line.insert(at, Fragment(p));
        break;
      case 2:
        if (at < line.size()) line.erase(at, 1 + p.Below(3));
        break;
      case 3:
        if (at < line.size()) line[at] = kAlphabet[p.Below(sizeof kAlphabet)];
        break;
      case 4:
        line.append(Fragment(p));
        break;
      default:
        line.resize(at);
        break;
    }
  }
  return line;
}

std::string RandomLine(std::mt19937_64& rng) {
  Picker p(rng);
  std::string line = p.Chance(50) ? "c " : "";
  const size_t pieces = p.Below(24);
  for (size_t i = 0; i < pieces; ++i) line += Fragment(p);
  return line;
}

std::string CompareScannerWithExpression(std::string_view line) {
  LineGroups scanned, matched;
  const bool scan_ok = ScanLine(line, scanned);
  const bool match_ok = MatchLineRegexp(line, matched);
  if (scan_ok != match_ok) return fmt::format("scanner {} but expression {}", scan_ok, match_ok);
  // Groups are unspecified after a failed match, so agreeing on failure is full agreement.
  if (!scan_ok) return "";
  const std::array<std::pair<const char*, std::string_view LineGroups::*>, 9> fields = {{
      {"check", &LineGroups::check},
      {"multi", &LineGroups::multi},
      {"type", &LineGroups::type},
      {"unit", &LineGroups::unit},
      {"rate", &LineGroups::rate},
      {"title", &LineGroups::title},
      {"subtitle", &LineGroups::subtitle},
      {"value", &LineGroups::value},
      {"threshold", &LineGroups::threshold},
  }};
  for (const auto& [name, field] : fields) {
    const std::string_view a = scanned.*field;
    const std::string_view b = matched.*field;
    // Equal text at another place also counts as a difference: when two tabs end the line after
    // the title, the value must be the second, not the first. Empty groups are exempt, because RE2
    // gives a null pointer for an absent group where the scanner may point into the line, as for
    // the unit of "gauge:".
    if (a != b || (!a.empty() && a.data() != b.data())) {
      return fmt::format("group {}: scanner {:?} at {}, expression {:?} at {}", name, std::string(a),
                         a.empty() ? -1 : a.data() - line.data(), std::string(b),
                         b.empty() ? -1 : b.data() - line.data());
    }
  }
  return "";
}

}  // namespace vorlap::vandrel::scraper::testing_lines
