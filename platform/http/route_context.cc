#include "platform/http/route_context.h"

#include <string_view>

namespace vorlap::http {

namespace {

// The key type under which a request's context holds its routing context.
struct RouteContextKey {
  bool operator==(const RouteContextKey&) const = default;
};

void TrimSuffix(std::string& s, std::string_view suffix) {
  if (s.size() >= suffix.size() && std::string_view(s).substr(s.size() - suffix.size()) == suffix) {
    s.resize(s.size() - suffix.size());
  }
}

}  // namespace

std::string RouteContext::RoutePattern() const {
  std::string joined;
  for (const auto& p : route_patterns) joined += p;
  // Every "/*/" becomes "/"; the "/" that ends one becomes the start of the
  // next possible match, so "/a/*/*/b" gives "/a/b".
  std::string pattern;
  pattern.reserve(joined.size());
  for (char c : joined) {
    pattern.push_back(c);
    const size_t n = pattern.size();
    if (n >= 3 && pattern[n - 3] == '/' && pattern[n - 2] == '*' && pattern[n - 1] == '/') pattern.resize(n - 2);
  }
  if (pattern != "/") {
    TrimSuffix(pattern, "//");
    TrimSuffix(pattern, "/");
  }
  return pattern;
}

RouteContext* GetRouteContext(const Request& r) {
  const auto* rc = r.context.ValueAs<std::shared_ptr<RouteContext>>(RouteContextKey{});
  return rc == nullptr ? nullptr : rc->get();
}

Context WithRouteContext(const Context& ctx, std::shared_ptr<RouteContext> rc) {
  return ctx.WithValue(RouteContextKey{}, std::move(rc));
}

}  // namespace vorlap::http
