/*
 * Splits the path at slashes into a stack of views, where ".." pops the element before it, then
 * joins what remains.
 */
#include "platform/base/path.h"

#include <vector>

namespace vorlap {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A stacked ".." is never popped, so the relative "../../a" keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Only a relative path can leave this empty, as "a/.." does.
  return out.empty() ? "." : out;
}

}  // namespace vorlap
