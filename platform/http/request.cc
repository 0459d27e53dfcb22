/*
 * Splits a request target at its delimiters, without decoding or checking the text.
 */
#include "platform/http/request.h"

#include "platform/base/ascii.h"

namespace vorlap::http {

void SplitTarget(std::string_view target, std::string& path, std::string& query) {
  bool absolute = false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (StartsWithIgnoreAsciiCase(target, scheme)) {
      target.remove_prefix(scheme.size());
      const auto start = target.find_first_of("/?");
      target = start == std::string_view::npos ? std::string_view() : target.substr(start);
      absolute = true;
      break;
    }
  }
  const auto q = target.find('?');
  path.assign(target.substr(0, q));
  query.assign(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  if (absolute && path.empty()) path.push_back('/');
}

}  // namespace vorlap::http
