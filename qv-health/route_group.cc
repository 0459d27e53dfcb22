/*
 * Collects routes by pattern and method and checks them before registration. Record accepts any
 * route, so an incomplete one comes to light only in Validate, which stops at the first fault.
 */
#include "qv-health/route_group.h"

#include <fmt/format.h>

namespace vorlap::qv_health {

// Never freed, so the reference stays usable while other statics are destroyed at exit.
const Error& ErrRouteGroupValidation = *new Error("route group validation error");

RouteGroup& RouteGroup::Record(std::string_view pattern, std::string_view method, handlerRoute route) {
  handler_routes_[std::string(pattern)][std::string(method)] = std::move(route);
  return *this;
}

Error RouteGroup::Validate() const {
  if (handler_routes_.empty()) return Error::Wrap(ErrRouteGroupValidation, "%w: no routes supplied");
  for (const auto& [pattern, methods] : handler_routes_) {
    for (const auto& [method, route] : methods) {
      if (!route.handler && !route.handlerFunc) {
        return Error::Wrap(ErrRouteGroupValidation,
                           fmt::format("%w: no handler or handlerFunc for route[{} - {}]", pattern, method));
      }
    }
  }
  return Error();
}

std::shared_ptr<RouteGroup> NewRouteGroup() { return std::make_shared<RouteGroup>(); }

Error Validate(const RouteGroup* rg) {
  // Must precede the member call, which reads the group's routes.
  if (rg == nullptr) return Error::Wrap(ErrRouteGroupValidation, "%w: nil object");
  return rg->Validate();
}

}  // namespace vorlap::qv_health
