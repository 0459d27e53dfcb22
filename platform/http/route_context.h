// RouteContext: what routing learned about one request.
//
// The outermost Router puts a fresh RouteContext into every request's context;
// each router that matches the request appends the pattern it matched, and a
// mount sets the path that the mounted handler routes on. Handlers and
// middleware that run inside a matched route read the matched pattern here.
//
// Not thread-safe: it belongs to one request, which is handled on one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/http/context.h"
#include "platform/http/request.h"

namespace vorlap::http {

struct RouteContext {
  std::string route_method;                 // the request's method
  std::string route_path;                   // the path the next router matches; empty: the request's path
  std::vector<std::string> route_patterns;  // the pattern matched at each router level, outermost first

  // The matched route's pattern: the level patterns joined, every "/*/" made
  // "/", and, unless the result is "/", one trailing "//" and then one
  // trailing "/" removed. "/api/*" + "/x" gives "/api/x".
  std::string RoutePattern() const;
};

// The routing context the request carries, or nullptr when it passed no Router.
RouteContext* GetRouteContext(const Request& r);

// `ctx` with `rc` as its routing context.
Context WithRouteContext(const Context& ctx, std::shared_ptr<RouteContext> rc);

}  // namespace vorlap::http
