#include "vandrel/scraper/line_grammar.h"

#include <array>
#include <cstdint>

namespace vorlap::vandrel::scraper {

const char kGenericMetricPattern[] =
    R"(^(?P<check>[a-zA-Z0-9_\-\.]+)[ \t]+(?P<multi>multi,)?(?P<type>[a-zA-Z0-9_\-\.]+))"
    R"((?:\:(?P<unit>[A-Za-z]+)?(?P<rate>\/[A-Za-z]+)?)?[ \t]+(?P<title>[a-zA-Z0-9_\-\.\$/*#]+))"
    R"((?:,(?P<subtitle>[a-zA-Z0-9_\-\.\$/*#]+))?[ \t]+(?P<value>[^ ]+)(?:[ \t]+(?P<threshold>[a-zA-Z0-9_\-\.]+))?$)";

namespace {

// Character classes of the grammar, one bit each.
enum : uint8_t {
  kName = 1,    // [a-zA-Z0-9_\-\.]: check, type, threshold
  kTitle = 2,   // kName plus $ / * #: title, subtitle
  kLetter = 4,  // [A-Za-z]: unit, rate
  kBlank = 8,   // [ \t]: separators
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool name = letter || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    const bool title = name || c == '$' || c == '/' || c == '*' || c == '#';
    t[c] = static_cast<uint8_t>((name ? kName : 0) | (title ? kTitle : 0) | (letter ? kLetter : 0) |
                                (c == ' ' || c == '\t' ? kBlank : 0));
  }
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

inline bool Is(char c, uint8_t cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }

// The end of the run of `cls` characters starting at `i`.
inline size_t RunEnd(std::string_view s, size_t i, uint8_t cls) {
  while (i < s.size() && Is(s[i], cls)) ++i;
  return i;
}

}  // namespace

// Matches `[ \t]+(?P<value>[^ ]+)(?:[ \t]+(?P<threshold>NAME+))?$` against
// `tail`. The only choice the expression leaves open is how many blanks the
// first separator takes, because the value may start with a tab:
// - with the separator taking every blank, the value starts at the first
//   non-blank and runs to the next space. If no space follows, the rest of
//   the text is the value. Otherwise the match succeeds only when everything
//   after the value is blanks followed by a threshold reaching the end; a
//   shorter value would need a tab right after it and fails the same way.
// - only a tail of blanks alone leaves room for the value to be a tab: then
//   the value is the final tab (the separator keeps all blanks before it).
//   A final space cannot end a value, so such a tail fails.
bool ScanLineTail(std::string_view tail, std::string_view& value, std::string_view& threshold) {
  const size_t n = tail.size();
  const size_t start = RunEnd(tail, 0, kBlank);
  if (start == 0) return false;
  if (start == n) {
    if (n < 2 || tail[n - 1] != '\t') return false;
    value = tail.substr(n - 1);
    threshold = {};
    return true;
  }
  const size_t space = tail.find(' ', start);
  if (space == std::string_view::npos) {
    value = tail.substr(start);
    threshold = {};
    return true;
  }
  size_t threshold_start = n;
  while (threshold_start > space && Is(tail[threshold_start - 1], kName)) --threshold_start;
  if (threshold_start == n) return false;
  for (size_t i = space; i < threshold_start; ++i) {
    if (!Is(tail[i], kBlank)) return false;
  }
  value = tail.substr(start, space - start);
  threshold = tail.substr(threshold_start);
  return true;
}

bool ScanLine(std::string_view line, LineGroups& groups) {
  // check, then blanks
  size_t end = RunEnd(line, 0, kName);
  if (end == 0) return false;
  groups.check = line.substr(0, end);
  size_t i = RunEnd(line, end, kBlank);
  if (i == end) return false;

  // kind field: [multi,]type[:[unit][/rate]]
  groups.multi = {};
  if (line.substr(i).starts_with("multi,")) {
    groups.multi = line.substr(i, 6);
    i += 6;
  }
  end = RunEnd(line, i, kName);
  if (end == i) return false;
  groups.type = line.substr(i, end - i);
  i = end;
  groups.unit = {};
  groups.rate = {};
  if (i < line.size() && line[i] == ':') {
    ++i;
    end = RunEnd(line, i, kLetter);
    groups.unit = line.substr(i, end - i);
    i = end;
    if (i < line.size() && line[i] == '/') {
      end = RunEnd(line, i + 1, kLetter);
      if (end > i + 1) {
        groups.rate = line.substr(i, end - i);
        i = end;
      }
    }
  }
  end = RunEnd(line, i, kBlank);
  if (end == i) return false;
  i = end;

  // title[,subtitle]
  end = RunEnd(line, i, kTitle);
  if (end == i) return false;
  groups.title = line.substr(i, end - i);
  i = end;
  groups.subtitle = {};
  if (i < line.size() && line[i] == ',') {
    ++i;
    end = RunEnd(line, i, kTitle);
    if (end == i) return false;
    groups.subtitle = line.substr(i, end - i);
    i = end;
  }

  return ScanLineTail(line.substr(i), groups.value, groups.threshold);
}

}  // namespace vorlap::vandrel::scraper
