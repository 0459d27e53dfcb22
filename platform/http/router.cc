/*
 * Matches a request by exact path first, then by the longest mount prefix, and runs the handler
 * found. A root router creates a Table; inline routers made from it add to that same table,
 * wrapping each handler in their own middleware as it is registered. A request passes through the
 * table's pipeline, and the RouteContext it carries takes the matched patterns and the remaining
 * path from one router level to the next. The table has no lock, so registration must be finished
 * before requests are served concurrently.
 */
#include "platform/http/router.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "platform/base/ascii.h"

namespace vorlap::http {

namespace {

constexpr std::array<std::string_view, 9> kStandardMethods = {"CONNECT", "DELETE", "GET",  "HEAD", "OPTIONS",
                                                              "PATCH",   "POST",   "PUT", "TRACE"};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void DefaultNotFound(ResponseWriter& w, const Request&) {
  // The header fields come first, since WriteHeader fixes them.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace

// The route table shared by a root router and its sub-routers.
struct Router::Table {
  struct Endpoint {
    std::map<std::string, HandlerPtr, std::less<>> by_method;  // upper-case method -> handler
    HandlerPtr any;                                              // for every method (Handle)
  };
  struct MountPoint {
    std::string prefix;  // without a trailing "/"; empty mounts at the root
    HandlerPtr handler;
  };

  // Keys are compared with the path as whole text, so "/a" and "/a/" are two routes. The
  // transparent std::less<> lets Find search by string_view without building a string.
  std::map<std::string, Endpoint, std::less<>> routes;
  std::vector<MountPoint> mounts;
  std::set<std::string, std::less<>> extra_methods;  // non-standard methods registered here
  std::vector<Middleware> middleware;                // the root's own middleware
  HandlerPtr routing;                                // matches and dispatches
  HandlerPtr pipeline;                               // middleware around routing
  HandlerFunc not_found;                             // empty: the default answer
  HandlerFunc method_not_allowed;                    // empty: the default answer

  // Compares letter case exactly, while Method registers names in upper case: a request with the
  // method "get" is unknown even where "GET" has routes.
  bool Knows(std::string_view method) const {
    return std::find(kStandardMethods.begin(), kStandardMethods.end(), method) != kStandardMethods.end() ||
           extra_methods.contains(method);
  }

  // The longest mount whose prefix covers `path`.
  const MountPoint* FindMount(std::string_view path) const {
    const MountPoint* best = nullptr;
    for (const auto& m : mounts) {
      // The prefix must end at a segment border: "/api" covers "/api" and "/api/x" but not
      // "/apix".
      const bool covers = path.starts_with(m.prefix) &&
                          (path.size() == m.prefix.size() || path[m.prefix.size()] == '/');
      if (covers && (best == nullptr || m.prefix.size() > best->prefix.size())) best = &m;
    }
    return best;
  }

  // Looks the request up. Returns the handler to run (a route's, a mount's)
  // and records the match in `rctx`; nullptr when nothing matches, with
  // `path_known` telling whether the path has routes for other methods.
  const HandlerPtr* Find(RouteContext& rctx, std::string_view method, std::string_view path,
                         const Endpoint** path_known) const {
    *path_known = nullptr;
    if (auto it = routes.find(path); it != routes.end()) {
      const Endpoint& ep = it->second;
      auto m = ep.by_method.find(method);
      // A handler for the exact method wins over the one for every method. With neither, the
      // mounts are still tried, so a mount covering the same path gets the request before it is
      // refused.
      const HandlerPtr* h = m != ep.by_method.end() ? &m->second : (ep.any ? &ep.any : nullptr);
      if (h != nullptr) {
        rctx.route_patterns.push_back(it->first);
        return h;
      }
      *path_known = &ep;
    }
    if (const MountPoint* mp = FindMount(path)) {
      rctx.route_patterns.push_back(mp->prefix + "/*");
      rctx.route_path.assign(1, '/');
      // Drops the prefix and the slash after it: under "/api", "/api/x" leaves "/x". For "/api"
      // itself the start would be 5 in a text of 4, where substr throws; std::min prevents that
      // and the result is "/".
      rctx.route_path.append(path.substr(std::min(path.size(), mp->prefix.size() + 1)));
      return &mp->handler;
    }
    return nullptr;
  }

  void AnswerNotAllowed(ResponseWriter& w, const Request& r, const Endpoint* ep) const {
    if (method_not_allowed) {
      method_not_allowed(w, r);
      return;
    }
    // `ep` is null for an unknown method, which gets no Allow field.
    if (ep != nullptr) {
      for (const auto& [m, h] : ep->by_method) w.Header().Add("Allow", m);
    }
    w.WriteHeader(405);
  }

  // Must run after each change to `middleware`. It starts again from the bare routing handler, so
  // no middleware is wrapped around twice.
  void Rebuild() { pipeline = Chain(middleware, routing); }
};

class Router::RoutingHandler final : public Handler {
 public:
  explicit RoutingHandler(const Table* table) : table_(table) {}

  void ServeHTTP(ResponseWriter& w, const Request& r) override {
    RouteContext* rctx = GetRouteContext(r);
    // Has to be a copy: for a mount, Find overwrites route_path while it still reads from `path`.
    const std::string path = rctx->route_path.empty() ? r.path : rctx->route_path;
    // Checked before the path, so an unknown method is refused even where a handler for every
    // method is registered.
    if (!table_->Knows(r.method)) {
      table_->AnswerNotAllowed(w, r, nullptr);
      return;
    }
    const Table::Endpoint* known = nullptr;
    if (const HandlerPtr* h = table_->Find(*rctx, r.method, path, &known)) {
      (*h)->ServeHTTP(w, r);
    } else if (known != nullptr) {
      table_->AnswerNotAllowed(w, r, known);
    } else if (table_->not_found) {
      table_->not_found(w, r);
    } else {
      DefaultNotFound(w, r);
    }
  }

 private:
  // A raw pointer, because a shared one would form a cycle with Table::routing and neither would
  // be freed.
  const Table* table_;  // owns this handler
};

Router::Router() : table_(std::make_shared<Table>()) {
  table_->routing = std::make_shared<RoutingHandler>(table_.get());
  table_->Rebuild();
}

Router::Router(std::shared_ptr<Table> table, std::vector<Middleware> mws)
    : table_(std::move(table)), inline_(true), inline_mws_(std::move(mws)) {}

void Router::Method(std::string_view method, std::string_view pattern, HandlerPtr h) {
  if (!h) return;
  std::string m = AsciiStrToUpper(method);
  if (!table_->Knows(m)) table_->extra_methods.insert(m);
  if (inline_) h = Chain(inline_mws_, std::move(h));
  auto& ep = table_->routes[std::string(pattern)];
  ep.by_method[std::move(m)] = std::move(h);
}

void Router::MethodFunc(std::string_view method, std::string_view pattern, HandlerFunc fn) {
  Method(method, pattern, MakeHandler(std::move(fn)));
}

void Router::Handle(std::string_view pattern, HandlerPtr h) {
  if (!h) return;
  // "GET /infoz" is split at the first blank and registered for GET alone.
  if (const auto blank = pattern.find_first_of(" \t"); blank != std::string_view::npos) {
    Method(TrimBlanks(pattern.substr(0, blank)), TrimBlanks(pattern.substr(blank)), std::move(h));
    return;
  }
  if (inline_) h = Chain(inline_mws_, std::move(h));
  table_->routes[std::string(pattern)].any = std::move(h);
}

void Router::HandleFunc(std::string_view pattern, HandlerFunc fn) { Handle(pattern, MakeHandler(std::move(fn))); }

Router Router::Group(const std::function<void(Router&)>& fn) {
  // The sub-router has its own copy of the middleware list, so what `fn` adds to it does not reach
  // this router.
  Router sub = WithList({});
  if (fn) fn(sub);
  return sub;
}

Router Router::Route(std::string_view pattern, const std::function<void(Router&)>& fn) {
  // A new root with its own table, middleware and not-found answer, unlike Group, whose router
  // adds to this table.
  Router sub;
  if (fn) fn(sub);
  Mount(pattern, std::make_shared<Router>(sub));
  return sub;
}

void Router::Mount(std::string_view pattern, HandlerPtr h) {
  if (!h) return;
  std::string prefix(pattern);
  // "/api/" and "/api" name the same mount, and "/" becomes the empty prefix.
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (inline_) h = Chain(inline_mws_, std::move(h));
  auto& mounts = table_->mounts;
  auto it = std::find_if(mounts.begin(), mounts.end(), [&](const Table::MountPoint& m) { return m.prefix == prefix; });
  if (it != mounts.end()) {
    it->handler = std::move(h);
  } else {
    mounts.push_back({std::move(prefix), std::move(h)});
  }
}

Router Router::WithList(std::vector<Middleware> mws) const {
  std::vector<Middleware> all;
  // The root's middleware is not copied: the pipeline already runs it, and a copy would run it a
  // second time.
  if (inline_) all = inline_mws_;
  all.insert(all.end(), std::make_move_iterator(mws.begin()), std::make_move_iterator(mws.end()));
  return Router(table_, std::move(all));
}

void Router::UseList(std::vector<Middleware> mws) {
  // On an inline router the addition affects only handlers registered afterwards. On the root, the
  // rebuilt pipeline applies it to earlier routes too.
  auto& list = inline_ ? inline_mws_ : table_->middleware;
  list.insert(list.end(), std::make_move_iterator(mws.begin()), std::make_move_iterator(mws.end()));
  if (!inline_) table_->Rebuild();
}

const std::vector<Middleware>& Router::Middlewares() const { return inline_ ? inline_mws_ : table_->middleware; }

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& [pattern, ep] : table_->routes) {
    RouteInfo info{pattern, {}};
    if (ep.any) info.methods.emplace_back("*");
    for (const auto& [m, h] : ep.by_method) info.methods.push_back(m);
    out.push_back(std::move(info));
  }
  for (const auto& m : table_->mounts) out.push_back({m.prefix + "/*", {"*"}});
  // The map yields its routes in order, but the mounts were appended after them.
  std::sort(out.begin(), out.end(), [](const RouteInfo& a, const RouteInfo& b) { return a.pattern < b.pattern; });
  return out;
}

void Router::NotFound(HandlerFunc fn) { table_->not_found = std::move(fn); }
void Router::MethodNotAllowed(HandlerFunc fn) { table_->method_not_allowed = std::move(fn); }

bool Router::Match(RouteContext& rctx, std::string_view method, std::string_view path) const {
  if (!table_->Knows(method)) return false;
  const Table::Endpoint* known = nullptr;
  const HandlerPtr* h = table_->Find(rctx, method, path, &known);
  if (h == nullptr) return false;
  // A mounted Router must match the remaining path as well; any other handler counts as a match by
  // itself.
  if (const auto* sub = dynamic_cast<const Router*>(h->get())) {
    // Copied because the nested Find may overwrite route_path while reading its argument.
    const std::string rest = rctx.route_path;
    return sub->Match(rctx, method, rest);
  }
  return true;
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) {
  // A context is already there when an outer router passed the request on. It is reused, so the
  // patterns accumulate and the path left by the mount is honoured.
  if (GetRouteContext(r) != nullptr) {
    table_->pipeline->ServeHTTP(w, r);
    return;
  }
  auto rctx = std::make_shared<RouteContext>();
  rctx->route_method = r.method;
  table_->pipeline->ServeHTTP(w, r.WithContext(WithRouteContext(r.context, std::move(rctx))));
}

}  // namespace vorlap::http

