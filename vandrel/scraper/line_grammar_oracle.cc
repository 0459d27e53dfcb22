/*
 * Runs the line expression through RE2 and copies its captures into a LineGroups. The expression
 * is compiled on the first call, together with a table from group number to field, and later calls
 * reuse both.
 */
#include "vandrel/scraper/line_grammar_oracle.h"

#include <re2/re2.h>

#include <array>
#include <string_view>

namespace vorlap::vandrel::scraper {

bool MatchLineRegexp(std::string_view line, LineGroups& groups) {
  struct Compiled {
    Compiled() : re(kGenericMetricPattern, Options()) {
      const auto& names = re.NamedCapturingGroups();
      std::string_view LineGroups::*members[] = {
          &LineGroups::check, &LineGroups::multi,    &LineGroups::type,  &LineGroups::unit,      &LineGroups::rate,
          &LineGroups::title, &LineGroups::subtitle, &LineGroups::value, &LineGroups::threshold,
      };
      const char* keys[] = {"check", "multi", "type", "unit", "rate", "title", "subtitle", "value", "threshold"};
      // Numbers are looked up by name, so the table does not depend on the order of the groups.
      // Slot 0 stays null: group 0 is the whole match.
      for (size_t k = 0; k < 9; ++k) slots[names.at(keys[k])] = members[k];
    }
    static RE2::Options Options() {
      RE2::Options o;
      // One byte is one character, so a value may hold bytes such as \xff that are not valid
      // UTF-8.
      o.set_encoding(RE2::Options::EncodingLatin1);
      return o;
    }
    RE2 re;
    std::array<std::string_view LineGroups::*, 10> slots{};  // by group number
  };
  static const Compiled compiled;

  std::array<re2::StringPiece, 10> found;
  if (!compiled.re.Match(line, 0, line.size(), RE2::ANCHOR_BOTH, found.data(), static_cast<int>(found.size()))) {
    return false;
  }
  for (size_t k = 1; k < found.size(); ++k) {
    groups.*compiled.slots[k] = std::string_view(found[k].data(), found[k].size());
  }
  return true;
}

}  // namespace vorlap::vandrel::scraper
