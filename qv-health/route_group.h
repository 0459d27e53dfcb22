// RouteGroup: routes and middleware collected before they are registered on
// a Router together.
//
// A group maps each pattern to its methods' routes; recording a second route
// for the same pattern and method replaces the first. Patterns and methods are
// stored as given (no "/" added, no letter case changed). Every modifier
// returns the group so calls chain. Validate reports, wrapping
// ErrRouteGroupValidation, an absent group, a group without routes, and a
// route with no handler.
//
// Not thread-safe: built on one thread during set-up.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace vorlap::qv_health {

// The sentinel every validation error wraps; text "route group validation error".
extern const Error& ErrRouteGroupValidation;

struct handlerRoute {
  std::string name;                           // may be empty
  http::HandlerPtr handler;                   // a handler object, or none
  http::HandlerFunc handlerFunc;              // a handler function, or none
  std::vector<http::Middleware> middleware;   // for this route only, outermost first
};

class RouteGroup {
 public:
  // pattern -> method -> route
  using Routes = std::map<std::string, std::map<std::string, handlerRoute>>;

  RouteGroup() = default;

  // Records a route served by a handler object; a null handler records nothing.
  template <typename... Mws>
  RouteGroup& WithHandler(std::string_view pattern, std::string_view method, std::string_view name,
                          http::HandlerPtr handler, Mws&&... middleware) {
    if (!handler) return *this;
    return Record(pattern, method, {std::string(name), std::move(handler), nullptr,
                                    {http::Middleware(std::forward<Mws>(middleware))...}});
  }

  // Records a route served by a handler function; an empty function records nothing.
  template <typename... Mws>
  RouteGroup& WithHandlerFunc(std::string_view pattern, std::string_view method, std::string_view name,
                              http::HandlerFunc handlerFunc, Mws&&... middleware) {
    if (!handlerFunc) return *this;
    return Record(pattern, method, {std::string(name), nullptr, std::move(handlerFunc),
                                    {http::Middleware(std::forward<Mws>(middleware))...}});
  }

  // Appends group-wide middleware, in order.
  template <typename... Mws>
  RouteGroup& WithMiddleware(Mws&&... middleware) {
    (middleware_.emplace_back(std::forward<Mws>(middleware)), ...);
    return *this;
  }

  // The first failing check, in this order: no pattern at all ("%w: no routes
  // supplied"); a route with neither handler nor handler function ("%w: no
  // handler or handlerFunc for route[<pattern> - <method>]", the first in
  // byte order of pattern, then method). No error otherwise.
  Error Validate() const;

  const Routes& handlerRoutes() const { return handler_routes_; }
  const std::vector<http::Middleware>& middleware() const { return middleware_; }

  // Stores `route` under pattern and method as it is (a route without a
  // handler, too; Validate reports it).
  RouteGroup& Record(std::string_view pattern, std::string_view method, handlerRoute route);

 private:
  Routes handler_routes_;
  std::vector<http::Middleware> middleware_;
};

// An empty group.
std::shared_ptr<RouteGroup> NewRouteGroup();

// Validates a group that may be absent: nullptr gives "%w: nil object".
Error Validate(const RouteGroup* rg);

}  // namespace vorlap::qv_health
