// Router: matches a request's method and exact path to a handler.
//
// A Router is a handle onto a route table. `Router()` makes a new, empty
// table (a root router); `Group` and `With` derive sub-routers that register
// into the same table but carry a middleware list of their own, which is
// wrapped around each handler when it is registered through them (the
// middleware added first is the outermost). The root's own middleware (`Use`
// on a root) wraps the routing step itself and so runs for every request,
// before a route is known. `Route` and `Mount` attach a separate handler
// (as a rule another router) under a path prefix.
//
// Matching: paths match exactly and with letter case ("/a/" and "/A" are not
// "/a"); the router knows the methods CONNECT, DELETE, GET, HEAD, OPTIONS,
// PATCH, POST, PUT and TRACE, plus any other method registered on its table;
// registration takes method names in any letter case, requests must use the
// upper-case name. Answers when nothing matches:
//   - a method the router does not know: 405, no Allow field, empty body;
//   - a path registered, but not for this method: 405, one "Allow" field per
//     method registered for the path (in byte order), empty body;
//   - otherwise: 404, "Content-Type: text/plain; charset=utf-8",
//     "X-Content-Type-Options: nosniff", body "404 page not found\n".
// Each request carries a RouteContext (route_context.h) whose RoutePattern()
// is the matched route's pattern by the time a route's handler runs.
//
// Registering a second handler for the same method and pattern replaces the
// first. A pattern is stored as given: one that does not begin with "/" is
// matched only by a request target of exactly that text.
//
// Thread-safety: registration (every non-const operation) is for set-up and
// must be finished before the router serves; serving is safe from any number
// of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/route_context.h"

namespace vorlap::http {

// One registered pattern and the methods it answers ("*" for every method).
struct RouteInfo {
  std::string pattern;
  std::vector<std::string> methods;
};

class Router : public Handler {
 public:
  // A root router with a new, empty route table and the default answers.
  Router();

  // Registers `fn` for one method.
  void Connect(std::string_view pattern, HandlerFunc fn) { MethodFunc("CONNECT", pattern, std::move(fn)); }
  void Delete(std::string_view pattern, HandlerFunc fn) { MethodFunc("DELETE", pattern, std::move(fn)); }
  void Get(std::string_view pattern, HandlerFunc fn) { MethodFunc("GET", pattern, std::move(fn)); }
  void Head(std::string_view pattern, HandlerFunc fn) { MethodFunc("HEAD", pattern, std::move(fn)); }
  void Options(std::string_view pattern, HandlerFunc fn) { MethodFunc("OPTIONS", pattern, std::move(fn)); }
  void Patch(std::string_view pattern, HandlerFunc fn) { MethodFunc("PATCH", pattern, std::move(fn)); }
  void Post(std::string_view pattern, HandlerFunc fn) { MethodFunc("POST", pattern, std::move(fn)); }
  void Put(std::string_view pattern, HandlerFunc fn) { MethodFunc("PUT", pattern, std::move(fn)); }
  void Trace(std::string_view pattern, HandlerFunc fn) { MethodFunc("TRACE", pattern, std::move(fn)); }

  // Registers `h` for `method` (any letter case) on `pattern`. A null handler
  // registers nothing.
  void Method(std::string_view method, std::string_view pattern, HandlerPtr h);
  void MethodFunc(std::string_view method, std::string_view pattern, HandlerFunc fn);
  // Registers `h` for every method on `pattern`; "GET /x" (a method name, a
  // blank, a path) registers for that method only.
  void Handle(std::string_view pattern, HandlerPtr h);
  void HandleFunc(std::string_view pattern, HandlerFunc fn);

  // A sub-router on the same table with this router's middleware (when this
  // is itself a sub-router) and no more; `fn`, when given, fills it.
  Router Group(const std::function<void(Router&)>& fn);
  // A new root router filled by `fn` and mounted under `pattern`.
  Router Route(std::string_view pattern, const std::function<void(Router&)>& fn);
  // Attaches `h` under `pattern`: it answers every method for the path
  // `pattern` and every path below `pattern/`. Its routing context's
  // route_path is the rest of the path ("/" for the prefix itself).
  void Mount(std::string_view pattern, HandlerPtr h);

  // A sub-router on the same table whose middleware is this router's (when
  // this is itself a sub-router) followed by `mws`.
  template <typename... Mws>
  Router With(Mws&&... mws) const {
    return WithList({Middleware(std::forward<Mws>(mws))...});
  }
  Router WithList(std::vector<Middleware> mws) const;

  // Appends middleware to this router's own list. On a root router it wraps
  // the routing of every request; on a sub-router it wraps the handlers
  // registered through it from now on.
  template <typename... Mws>
  void Use(Mws&&... mws) {
    UseList({Middleware(std::forward<Mws>(mws))...});
  }
  void UseList(std::vector<Middleware> mws);

  // This router's own middleware list.
  const std::vector<Middleware>& Middlewares() const;
  // The registered patterns in byte order, each with its methods.
  std::vector<RouteInfo> Routes() const;

  // Replace the 404 answer, and the 405 answer (also used for unknown methods).
  void NotFound(HandlerFunc fn);
  void MethodNotAllowed(HandlerFunc fn);

  // Whether a route matches `method` and `path`; appends the matched
  // patterns to `rctx` as serving would.
  bool Match(RouteContext& rctx, std::string_view method, std::string_view path) const;

  // Serves one request through the table.
  void ServeHTTP(ResponseWriter& w, const Request& r) override;

 private:
  struct Table;
  class RoutingHandler;

  Router(std::shared_ptr<Table> table, std::vector<Middleware> mws);

  std::shared_ptr<Table> table_;
  bool inline_ = false;              // a sub-router from Group or With
  std::vector<Middleware> inline_mws_;  // a sub-router's own middleware
};

}  // namespace vorlap::http
