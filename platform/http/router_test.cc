/*
 * Exercises request routing in memory, without sockets: a helper builds a request, passes it to a
 * handler together with a recorder, and the recorded status, headers and body are compared with
 * the expected answer. Handlers reveal that they ran either through the text they write or through
 * a local variable they capture by reference, such as a trace of middleware names. Router tests
 * finish the registrations a request depends on before sending it, because serving reads the table
 * that registration fills. Separate tests cover context values, route pattern joining, the
 * response recorder and the splitting of request targets.
 */
#include "platform/http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlap::http {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The target and the path get the same text and nothing is split here, so a "?" passed in would
// stay in the path and leave the query untouched.
Request MakeRequest(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  // Copies the path before the next line moves it away; in the opposite order the target would be
  // taken from a moved-from string.
  r.target = path;
  r.path = std::move(path);
  return r;
}

// Returns the recorder by value so that a test can inspect the answer after the request is gone.
// An exception from the handler would reach the test, since nothing here catches it.
ResponseRecorder Serve(Handler& h, std::string method, std::string path) {
  ResponseRecorder rec;
  h.ServeHTTP(rec, MakeRequest(std::move(method), std::move(path)));
  return rec;
}

HandlerFunc Text(std::string body) {
  // The lambda owns a copy of the text because it outlives this call inside the route table. It
  // sets no status, so the first write settles on 200.
  return [body](ResponseWriter& w, const Request&) { w.Write(body); };
}

// A middleware that appends `name` to `trace` before calling the next handler.
Middleware Tracing(std::string name, std::vector<std::string>& trace) {
  // The trace is held by reference and must outlive every router built with this middleware. The
  // name is copied, since the returned function may wrap several handlers, each wrapping keeping
  // its own next handler.
  return [name, &trace](HandlerPtr next) {
    return MakeHandler([name, &trace, next](ResponseWriter& w, const Request& r) {
      trace.push_back(name);
      next->ServeHTTP(w, r);
    });
  };
}

// Both key types hold the same text, "name", so only the type can keep the two entries apart.
TEST(ContextTest, ValuesAreFoundOnlyUnderTheSameKeyType) {
  struct KeyA {
    std::string text;
    bool operator==(const KeyA&) const = default;
  };
  struct KeyB {
    std::string text;
    bool operator==(const KeyB&) const = default;
  };
  const Context base;
  const Context ctx = base.WithValue(KeyA{"name"}, std::string("a")).WithValue(KeyB{"name"}, 7);
  // Stops the test on a null result, because the next line dereferences the same lookup.
  ASSERT_NE(ctx.ValueAs<std::string>(KeyA{"name"}), nullptr);
  EXPECT_EQ(*ctx.ValueAs<std::string>(KeyA{"name"}), "a");
  EXPECT_EQ(*ctx.ValueAs<int>(KeyB{"name"}), 7);
  EXPECT_EQ(ctx.Value(KeyA{"other"}), nullptr);
  EXPECT_EQ(ctx.ValueAs<int>(KeyA{"name"}), nullptr);  // wrong value type
  EXPECT_EQ(base.Value(KeyA{"name"}), nullptr);        // the parent is unchanged
  // A newer value hides the older one under the same key.
  EXPECT_EQ(*ctx.WithValue(KeyA{"name"}, std::string("b")).ValueAs<std::string>(KeyA{"name"}), "b");
}

TEST(RouterTest, MatchesMethodAndExactPath) {
  Router r;
  r.Get("/infoz", Text("info"));
  r.Post("/infoz", Text("posted"));
  r.MethodFunc("get", "/lower", Text("lower"));  // registered in lower case

  EXPECT_EQ(Serve(r, "GET", "/infoz").body(), "info");
  EXPECT_EQ(Serve(r, "POST", "/infoz").body(), "posted");
  EXPECT_EQ(Serve(r, "GET", "/lower").body(), "lower");

  // Each path is a near miss of "/infoz": different letter case, a trailing slash, a shorter
  // prefix, the root and the empty path.
  for (const char* path : {"/INFOZ", "/infoz/", "/info", "/", ""}) {
    SCOPED_TRACE(path);
    const auto rec = Serve(r, "GET", path);
    EXPECT_EQ(rec.status(), 404);
    EXPECT_EQ(rec.body(), "404 page not found\n");
    EXPECT_EQ(rec.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.headers().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(RouterTest, MethodNotAllowedAnswers) {
  Router r;
  r.Get("/readyz", Text("ready"));
  r.Put("/readyz", Text("put"));

  const auto head = Serve(r, "HEAD", "/readyz");
  EXPECT_EQ(head.status(), 405);
  // "GET" comes before "PUT" in byte order; the two must arrive as separate fields, not as one
  // comma-separated value.
  EXPECT_THAT(head.headers().Values("Allow"), ElementsAre("GET", "PUT"));
  EXPECT_EQ(head.body(), "");

  // Methods the router does not know: 405 without Allow, whatever the path.
  for (const char* method : {"FOO", "get"}) {
    for (const char* path : {"/readyz", "/nowhere"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      const auto rec = Serve(r, method, path);
      EXPECT_EQ(rec.status(), 405);
      EXPECT_FALSE(rec.headers().Has("Allow"));
      EXPECT_EQ(rec.body(), "");
    }
  }

  // A method first registered on this table becomes known.
  r.MethodFunc("purge", "/cache", Text("purged"));
  EXPECT_EQ(Serve(r, "PURGE", "/cache").body(), "purged");
  // The method is known by now, but this path has no handler for it, so the answer is still 405.
  EXPECT_EQ(Serve(r, "PURGE", "/readyz").status(), 405);
}

TEST(RouterTest, HandleRegistersEveryMethodOrTheNamedOne) {
  Router r;
  r.HandleFunc("/any", Text("any"));
  // Two blanks separate the method from the path; both are dropped, as the pattern "/only-post"
  // listed further down shows.
  r.HandleFunc("POST  /only-post", Text("post"));
  r.Handle("/null", nullptr);  // nothing to register

  for (const char* method : {"GET", "HEAD", "DELETE", "TRACE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Serve(r, method, "/any").body(), "any");
  }
  EXPECT_EQ(Serve(r, "POST", "/only-post").body(), "post");
  EXPECT_EQ(Serve(r, "GET", "/only-post").status(), 405);
  EXPECT_EQ(Serve(r, "GET", "/null").status(), 404);

  const auto routes = r.Routes();
  // Two entries, not three: the null handler left no trace in the table. The assertion also guards
  // the indexing below.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].pattern, "/any");
  EXPECT_THAT(routes[0].methods, ElementsAre("*"));
  EXPECT_EQ(routes[1].pattern, "/only-post");
  EXPECT_THAT(routes[1].methods, ElementsAre("POST"));
}

TEST(RouterTest, MiddlewareOrderFirstAddedIsOutermost) {
  std::vector<std::string> trace;
  Router r;
  r.Use(Tracing("root1", trace), Tracing("root2", trace));
  Router group = r.Group([&](Router& g) {
    g.Use(Tracing("a", trace));
    g.Use(Tracing("b", trace));
  });
  // The sub-router from With is a temporary, yet its route stays reachable because the shared
  // table holds it.
  group.With(Tracing("c", trace)).Get("/with-c", [&](ResponseWriter&, const Request&) { trace.push_back("h1"); });
  group.Get("/plain", [&](ResponseWriter&, const Request&) { trace.push_back("h2"); });
  // A sub-router derived from a derived one keeps its parent's middleware.
  group.With(Tracing("c", trace)).With(Tracing("d", trace)).Get("/cd", [&](ResponseWriter&, const Request&) {
    trace.push_back("h3");
  });
  // The root's own routes see only the root middleware.
  r.Get("/root", [&](ResponseWriter&, const Request&) { trace.push_back("h4"); });

  struct Case {
    const char* path;
    std::vector<std::string> want;
  } cases[] = {
      {"/with-c", {"root1", "root2", "a", "b", "c", "h1"}},
      {"/plain", {"root1", "root2", "a", "b", "h2"}},
      {"/cd", {"root1", "root2", "a", "b", "c", "d", "h3"}},
      {"/root", {"root1", "root2", "h4"}},
      {"/missing", {"root1", "root2"}},  // the root's middleware wraps routing itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // All cases write to the same trace, so names left from the previous request would break the
    // comparison.
    trace.clear();
    Serve(r, "GET", c.path);
    EXPECT_EQ(trace, c.want);
  }
  EXPECT_EQ(r.Middlewares().size(), 2u);
  // Still only "a" and "b": deriving with "c" and "d" above did not change the group's own list.
  EXPECT_EQ(group.Middlewares().size(), 2u);
}

TEST(RouterTest, UseOnASubRouterAffectsOnlyLaterRoutes) {
  std::vector<std::string> trace;
  Router r;
  // A null function is accepted and gives an empty sub-router to fill afterwards.
  Router g = r.Group(nullptr);
  g.Get("/before", [](ResponseWriter&, const Request&) {});
  g.Use(Tracing("late", trace));
  g.Get("/after", [](ResponseWriter&, const Request&) {});
  Serve(r, "GET", "/before");
  EXPECT_THAT(trace, IsEmpty());
  Serve(r, "GET", "/after");
  EXPECT_THAT(trace, ElementsAre("late"));
}

TEST(RouterTest, RoutePatternIsInTheRoutingContext) {
  std::string seen;
  auto record = [&](ResponseWriter&, const Request& req) {
    const RouteContext* rc = GetRouteContext(req);
    seen = rc == nullptr ? "<none>" : rc->RoutePattern();
  };
  Router r;
  r.Get("/livez", record);
  r.Get("/", record);
  r.Route("/api", [&](Router& api) {
    api.Get("/", record);
    api.Get("/items", record);
    api.Route("/v2", [&](Router& v2) { v2.Get("/deep", record); });
  });

  struct Case {
    const char* path;
    const char* pattern;
  } cases[] = {
      {"/livez", "/livez"}, {"/", "/"},
      {"/api", "/api"},     {"/api/", "/api"},
      {"/api/items", "/api/items"}, {"/api/v2/deep", "/api/v2/deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this, a handler that never ran could pass on the pattern left by the previous case.
    seen.clear();
    const auto rec = Serve(r, "GET", c.path);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(seen, c.pattern);
  }
  // Unknown paths below a mount are answered by the mounted router.
  EXPECT_EQ(Serve(r, "GET", "/api/nothing").status(), 404);
  // The mount accepts every method, so this 405 comes from the inner router, which knows the path
  // only for GET.
  EXPECT_EQ(Serve(r, "POST", "/api/items").status(), 405);
  // A sibling path that only shares the prefix's text is not below the mount.
  EXPECT_EQ(Serve(r, "GET", "/apix").status(), 404);

  ResponseRecorder direct;
  record(direct, MakeRequest("GET", "/x"));  // not through a router
  EXPECT_EQ(seen, "<none>");
}

TEST(RouteContextTest, RoutePatternCleanup) {
  struct Case {
    std::vector<std::string> patterns;
    const char* want;
  } cases[] = {
      {{"/"}, "/"},
      {{"/status/"}, "/status"},
      {{"/a//"}, "/a"},
      {{"/a///"}, "/a"},
      {{"/api/*", "/x"}, "/api/x"},
      {{"/api/*", "/"}, "/api"},
      {{"/a/*", "/b/*", "/c"}, "/a/b/c"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    RouteContext rc;
    rc.route_patterns = c.patterns;
    EXPECT_EQ(rc.RoutePattern(), c.want);
  }
}

TEST(RouterTest, MatchReportsWithoutServing) {
  Router r;
  r.Get("/livez", Text("x"));
  r.Route("/api", [](Router& api) { api.Get("/items", Text("y")); });

  RouteContext rc;
  EXPECT_TRUE(r.Match(rc, "GET", "/livez"));
  EXPECT_EQ(rc.RoutePattern(), "/livez");
  // Match appends to the context it is given, so each successful match whose pattern is checked
  // starts from a fresh one.
  RouteContext nested;
  EXPECT_TRUE(r.Match(nested, "GET", "/api/items"));
  EXPECT_EQ(nested.RoutePattern(), "/api/items");
  RouteContext miss;
  EXPECT_FALSE(r.Match(miss, "POST", "/livez"));
  EXPECT_FALSE(r.Match(miss, "GET", "/api/none"));
  // A method unknown to the table is a plain mismatch here, whereas serving it would answer 405.
  EXPECT_FALSE(r.Match(miss, "BREW", "/livez"));
}

TEST(RouterTest, CustomNotFoundAndMethodNotAllowed) {
  Router r;
  r.Get("/x", Text("x"));
  r.NotFound([](ResponseWriter& w, const Request&) {
    // The status has to be set before the body, because the first write would otherwise fix it at
    // 200.
    w.WriteHeader(404);
    w.Write("custom 404");
  });
  r.MethodNotAllowed([](ResponseWriter& w, const Request&) {
    w.WriteHeader(405);
    w.Write("custom 405");
  });
  EXPECT_EQ(Serve(r, "GET", "/y").body(), "custom 404");
  EXPECT_EQ(Serve(r, "PUT", "/x").body(), "custom 405");
  // An unknown method also goes to the custom 405 handler, even though no such method was ever
  // registered.
  EXPECT_EQ(Serve(r, "FOO", "/x").body(), "custom 405");
}

TEST(RouterTest, LaterRegistrationReplacesEarlier) {
  Router r;
  r.Get("/x", Text("first"));
  r.Get("/x", Text("second"));
  EXPECT_EQ(Serve(r, "GET", "/x").body(), "second");
}

// The first write, "a", commits status 200 and the headers set so far; later writes can only
// extend the body.
TEST(ResponseRecorderTest, StatusAndHeadersAreFixedByTheFirstWrite) {
  ResponseRecorder rec;
  rec.Header().Set("content-type", "text/plain");
  rec.Write("a");
  rec.WriteHeader(500);                    // too late: ignored
  rec.Header().Set("X-Late", "ignored");  // too late: not sent
  rec.Write("b");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "ab");
  EXPECT_EQ(rec.headers().Get("Content-Type"), "text/plain");
  EXPECT_FALSE(rec.headers().Has("X-Late"));
  // Exactly one field proves that the late header was dropped and that no default header was
  // added.
  ASSERT_EQ(rec.headers().fields().size(), 1u);
  EXPECT_EQ(rec.headers().fields()[0].first, "Content-Type");  // canonical name
}

// Covers plain paths and absolute targets. A scheme and host are removed in either letter case, a
// missing path becomes "/", and "*" stays as it is. The query comes back without its "?".
TEST(SplitTargetTest, PathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/infoz", "/infoz", ""},
      {"/infoz?verbose=1&x", "/infoz", "verbose=1&x"},
      {"http://host:8080/livez?a", "/livez", "a"},
      {"HTTP://host", "/", ""},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string path, query;
    SplitTarget(c.target, path, query);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

}  // namespace
}  // namespace vorlap::http
