// Router: the service's health HTTP interface.
//
// A Router is a path router (platform/http/router.h; every operation of it is
// available unchanged) plus three things: route groups that are validated
// before they are registered, a table of route names that every request of a
// registered route carries in its context under the key "routeName", and the
// readiness conditions. Every router serves, from construction, GET on the
// information, liveness and readiness paths ("/infoz", "/livez", "/readyz"
// for NewRouter) behind the readiness middleware.
//
// For each route registered through a group, a request passes, outermost
// first: the route-name middleware, the group's middleware in the order
// added, the route's own middleware in order, then the handler.
//
// Ownership: created only by NewRouter / NewRouterWithConfig as a
// std::shared_ptr; the HTTP server shares it as its handler.
// Thread-safety: RegisterGroup and NewReadinessCondition are set-up
// operations and must be finished before the router serves; serving is safe
// from any number of threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "async/http_server.h"
#include "platform/base/error.h"
#include "platform/base/wait_group.h"
#include "platform/http/router.h"
#include "qv-health/readiness.h"
#include "qv-health/route_group.h"

namespace vorlap::qv_health {

struct HealthEndpointsConfig {
  std::string InfoPath;       // NewRouter: "infoz"
  std::string LivenessPath;   // NewRouter: "livez"
  std::string ReadinessPath;  // NewRouter: "readyz"
};

class Router;
// The router and, when the default routes could not be registered, the error
// "failed to setup health routes: %w" (the router is returned in any case,
// hence a pair and not a Result, which holds a value or an error).
using NewRouterResult = std::pair<std::shared_ptr<Router>, Error>;

NewRouterResult NewRouter(std::string serviceName);
NewRouterResult NewRouterWithConfig(std::string serviceName, const HealthEndpointsConfig& config);

class Router : public http::Router, public std::enable_shared_from_this<Router> {
 public:
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Validates `rg` (nullptr: "...: nil object") and registers its routes;
  // returns the validation error unchanged, registering nothing, when it fails.
  Error RegisterGroup(const RouteGroup* rg);
  Error RegisterGroup(const RouteGroup& rg) { return RegisterGroup(&rg); }

  // Serves this router with async::StartServer; returns its shutdown operation.
  async::ShutdownFunc ListenAndServe(WaitGroup& wg, std::string_view host, int64_t port);

  // A new, not ready condition stored under `name` (replacing one stored there).
  std::shared_ptr<ReadinessCondition> NewReadinessCondition(const std::string& name);

  // Wraps `next`: each request reaches it with this router's conditions in
  // its context under "readinessConditions".
  http::HandlerPtr ReadinessMiddleware(http::HandlerPtr next) const;

  // The route name key -> name table ("/infoz-GET" -> "infoz").
  const std::map<std::string, std::string>& routeNames() const { return *route_names_; }
  const ReadinessConditions& readinessConditions() const { return readiness_conditions_; }

 private:
  friend NewRouterResult NewRouterWithConfig(std::string serviceName, const HealthEndpointsConfig& config);
  Router() = default;

  // Wraps `next`: each request of a matched route reaches it with the
  // route's name in its context under "routeName" (the name key itself when
  // the table has no name for it).
  http::HandlerPtr nameMiddleware(http::HandlerPtr next) const;

  // Shared with the middleware built by nameMiddleware, which reads it per request.
  std::shared_ptr<std::map<std::string, std::string>> route_names_ =
      std::make_shared<std::map<std::string, std::string>>();
  ReadinessConditions readiness_conditions_;
};

// "<pattern>-<method>"
std::string getNameKey(std::string_view pattern, std::string_view method);

// "/" + path unless it begins with "/".
std::string preparePath(std::string_view path);

}  // namespace vorlap::qv_health
