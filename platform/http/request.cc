#include "platform/http/request.h"

namespace vorlap::http {

namespace {

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

void SplitTarget(std::string_view target, std::string& path, std::string& query) {
  bool absolute = false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (StartsWithFold(target, scheme)) {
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
