/*
 * Registers route groups on the path router and hands each request its route name and the
 * readiness conditions. NewRouterWithConfig builds the health routes as an ordinary group and
 * passes it through RegisterGroup, as for any other. The middleware shares the name table and the
 * condition map with the router, so entries added after the wrapping are seen too.
 */
#include "qv-health/router.h"

#include "platform/http/route_context.h"
#include "qv-health/context_key.h"
#include "qv-health/handler.h"

namespace vorlap::qv_health {

// Used both when a route is registered and when a request is looked up; the two must build the
// same key.
std::string getNameKey(std::string_view pattern, std::string_view method) {
  std::string key(pattern);
  key.push_back('-');
  key.append(method);
  return key;
}

// "infoz" becomes "/infoz", "/infoz" stays as it is, and an empty path becomes "/".
std::string preparePath(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string prepared(1, '/');
  prepared.append(path);
  return prepared;
}

NewRouterResult NewRouter(std::string serviceName) {
  return NewRouterWithConfig(std::move(serviceName), HealthEndpointsConfig{"infoz", "livez", "readyz"});
}

NewRouterResult NewRouterWithConfig(std::string serviceName, const HealthEndpointsConfig& config) {
  // The constructor is private, so std::make_shared cannot call it; this friend function can.
  std::shared_ptr<Router> router(new Router());
  const auto endpoints = std::make_shared<const handler>(newHandler(std::move(serviceName)));

  RouteGroup rg;
  // A raw pointer, since a shared_ptr kept in the router's own chain would form a cycle and keep
  // it alive.
  rg.WithMiddleware([router = router.get()](http::HandlerPtr next) { return router->ReadinessMiddleware(next); });
  // The path as configured serves as the route name. If two configured paths give the same
  // pattern, the route recorded later replaces the earlier one.
  rg.WithHandlerFunc(preparePath(config.InfoPath), "GET", config.InfoPath,
                     [endpoints](http::ResponseWriter& w, const http::Request& r) { endpoints->getInfo(w, r); });
  rg.WithHandlerFunc(preparePath(config.LivenessPath), "GET", config.LivenessPath,
                     [endpoints](http::ResponseWriter& w, const http::Request& r) { endpoints->getLive(w, r); });
  rg.WithHandlerFunc(preparePath(config.ReadinessPath), "GET", config.ReadinessPath,
                     [endpoints](http::ResponseWriter& w, const http::Request& r) { endpoints->getReady(w, r); });

  if (Error err = router->RegisterGroup(rg)) {
    return {router, Error::Wrap(err, "failed to setup health routes: %w")};
  }
  return {router, Error()};
}

Error Router::RegisterGroup(const RouteGroup* rg) {
  if (Error err = Validate(rg)) return err;
  Group([&](http::Router& sub) {
    sub.Use([this](http::HandlerPtr next) { return nameMiddleware(std::move(next)); });
    for (const auto& mw : rg->middleware()) sub.Use(mw);
    for (const auto& [pattern, methods] : rg->handlerRoutes()) {
      for (const auto& [method, route] : methods) {
        // Starts again from `sub` for each route, so one route's middleware does not reach the
        // next.
        http::Router target = sub;
        for (const auto& mw : route.middleware) target = target.With(mw);
        // Validate has ensured that at least one is set; if Record stored both, the handler object
        // wins.
        if (route.handler) {
          target.Method(method, pattern, route.handler);
        } else {
          target.MethodFunc(method, pattern, route.handlerFunc);
        }
        const std::string key = getNameKey(pattern, method);
        (*route_names_)[key] = route.name.empty() ? key : route.name;
      }
    }
  });
  return Error();
}

async::ShutdownFunc Router::ListenAndServe(WaitGroup& wg, std::string_view host, int64_t port) {
  return async::StartServer(wg, host, port, shared_from_this());
}

std::shared_ptr<ReadinessCondition> Router::NewReadinessCondition(const std::string& name) {
  auto condition = newReadinessCondition(name);
  readiness_conditions_.Put(name, condition);
  return condition;
}

http::HandlerPtr Router::ReadinessMiddleware(http::HandlerPtr next) const {
  // Captures a handle to the shared map. The health routes are wrapped before any condition
  // exists, and a copy of the map's contents would stay empty.
  return http::MakeHandler([conditions = readiness_conditions_, next](http::ResponseWriter& w,
                                                                       const http::Request& r) {
    next->ServeHTTP(w, r.WithContext(r.context.WithValue(kReadinessConditionsKey, conditions)));
  });
}

http::HandlerPtr Router::nameMiddleware(http::HandlerPtr next) const {
  return http::MakeHandler([names = route_names_, next](http::ResponseWriter& w, const http::Request& r) {
    const http::RouteContext* rctx = http::GetRouteContext(r);
    if (rctx == nullptr) {
      next->ServeHTTP(w, r);
      return;
    }
    // GET on pattern "/infoz" gives "/infoz-GET", which the table turns into "infoz"; a key it
    // lacks is passed on as the name.
    const std::string key = getNameKey(rctx->RoutePattern(), r.method);
    const auto it = names->find(key);
    std::string name = it == names->end() ? key : it->second;
    next->ServeHTTP(w, r.WithContext(r.context.WithValue(kRouteNameKey, std::move(name))));
  });
}

}  // namespace vorlap::qv_health
