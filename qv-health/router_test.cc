/*
 * Checks the health router at two levels. The plain tests hand a request straight to the router or
 * its handlers through a recorder, which shows status, headers and body without a socket. The
 * HealthHttpTest fixture runs a router on a loopback port and adds what only the HTTP server
 * decides, such as Content-Length. Each test builds its own router, so conditions and routes set
 * up in one cannot reach another.
 */
#include "qv-health/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/http/testing/test_client.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"
#include "qv-health/context_key.h"
#include "qv-health/handler.h"

namespace vorlap::qv_health {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The exact text matters, including member order and the absence of spaces. The loopback test also
// relies on its length of 51 bytes.
constexpr std::string_view kEmptyInfo = R"({"service_name":"vorlap","readiness_conditions":{}})";

// Runs one request through the handler in the calling thread and returns the finished recorder.
// The request carries no headers and nothing is put into its context here, so a route name or
// conditions seen by a handler were added by the router.
http::ResponseRecorder Serve(http::Handler& h, std::string method, std::string path) {
  http::Request r;
  r.method = std::move(method);
  // Must come before the move on the next line, which gives up the content of path.
  r.target = path;
  r.path = std::move(path);
  http::ResponseRecorder rec;
  h.ServeHTTP(rec, r);
  return rec;
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void; a failure is
// recorded and the router is returned all the same.
std::shared_ptr<Router> MustRouter() {
  auto [router, err] = NewRouter("vorlap");
  EXPECT_FALSE(err) << err.message();
  return router;
}

// The route name a request carries, "<none>" when it carries none.
std::string RouteNameOf(const http::Request& r) {
  const auto* name = r.context.ValueAs<std::string>(kRouteNameKey);
  return name == nullptr ? "<none>" : *name;
}

TEST(HealthRouterTest, DefaultEndpoints) {
  auto router = MustRouter();
  const auto info = Serve(*router, "GET", "/infoz");
  EXPECT_EQ(info.status(), 200);
  EXPECT_EQ(info.body(), kEmptyInfo);
  EXPECT_EQ(info.headers().Get("Content-Type"), "application/json");
  // Content-Type is the one header the handler sets; the Content-Length seen in the loopback test
  // is added further down, by the server.
  EXPECT_EQ(info.headers().fields().size(), 1u);
  for (const char* path : {"/livez", "/readyz"}) {
    SCOPED_TRACE(path);
    const auto rec = Serve(*router, "GET", path);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.body(), "");
    EXPECT_TRUE(rec.headers().empty());
  }
  // The table maps "<path>-<method>" to the route name, and the default names are the paths
  // without their slash.
  EXPECT_THAT(router->routeNames(), UnorderedElementsAre(Pair("/infoz-GET", "infoz"), Pair("/livez-GET", "livez"),
                                                         Pair("/readyz-GET", "readyz")));
}

TEST(HealthRouterTest, ReadinessConditionsDriveTheEndpoints) {
  auto router = MustRouter();
  // A new condition starts out false, so creating it is enough to turn /readyz from 200 to 500.
  auto db = router->NewReadinessCondition("db");
  EXPECT_EQ(Serve(*router, "GET", "/readyz").status(), 500);
  EXPECT_EQ(Serve(*router, "GET", "/readyz").body(), "");
  EXPECT_EQ(Serve(*router, "GET", "/livez").status(), 200);  // liveness ignores readiness
  EXPECT_EQ(Serve(*router, "GET", "/infoz").body(),
            R"({"service_name":"vorlap","readiness_conditions":{"db":false}})");

  db->SetConditionState(true);
  EXPECT_EQ(Serve(*router, "GET", "/readyz").status(), 200);
  EXPECT_EQ(Serve(*router, "GET", "/infoz").body(), R"({"service_name":"vorlap","readiness_conditions":{"db":true}})");
  EXPECT_TRUE(router->readinessConditions().GetConditionState("db"));
  // An unknown name reads as false, the same answer as a condition that exists but is not ready.
  EXPECT_FALSE(router->readinessConditions().GetConditionState("missing"));

  // Listed by name: a before b; one unready condition makes the service unready.
  router->NewReadinessCondition("b")->SetConditionState(true);
  router->NewReadinessCondition("a<1>");
  EXPECT_EQ(Serve(*router, "GET", "/infoz").body(),
            R"({"service_name":"vorlap","readiness_conditions":{"a\u003c1\u003e":false,"b":true,"db":true}})");
  EXPECT_EQ(Serve(*router, "GET", "/readyz").status(), 500);

  // A condition created again under the same name replaces the first, which
  // then no longer counts.
  auto first = router->NewReadinessCondition("c");
  auto second = router->NewReadinessCondition("c");
  // With "a<1>" replaced by a ready condition, and "b" and "db" ready already, the answers below
  // depend on "c" alone.
  router->NewReadinessCondition("a<1>")->SetConditionState(true);
  // Sets the replaced object, so /readyz stays at 500 until second is set as well.
  first->SetConditionState(true);
  EXPECT_EQ(Serve(*router, "GET", "/readyz").status(), 500);
  second->SetConditionState(true);
  EXPECT_EQ(Serve(*router, "GET", "/readyz").status(), 200);
  // The reverse check: turning the replaced condition off again does not make the service unready.
  first->SetConditionState(false);
  EXPECT_EQ(Serve(*router, "GET", "/readyz").status(), 200);
}

TEST(HealthRouterTest, HandlersWithoutTheMiddlewareSeeNoConditions) {
  auto router = MustRouter();
  router->NewReadinessCondition("db");
  const handler h = newHandler("svc");
  http::Request bare;
  http::ResponseRecorder info, ready;
  // The handler's methods are called directly, so no middleware has put the router's conditions
  // into the request. The unready "db" is therefore not seen: the info answer lists nothing, and
  // readiness is 200 because no condition stands against it.
  h.getInfo(info, bare);
  h.getReady(ready, bare);
  EXPECT_EQ(info.body(), R"({"service_name":"svc","readiness_conditions":{}})");
  EXPECT_EQ(ready.status(), 200);
  EXPECT_TRUE(GetReadinessConditionsFromCtx(bare).map().empty());
}

TEST(HealthRouterTest, ConfiguredPaths) {
  struct Case {
    const char* name;
    HealthEndpointsConfig config;
    const char* info_path;
    std::vector<std::pair<std::string, std::string>> names;
  } cases[] = {
      {"leading slash kept", {"/status", "/alive", "/ready"}, "/status",
       {{"/alive-GET", "/alive"}, {"/ready-GET", "/ready"}, {"/status-GET", "/status"}}},
      {"slash added", {"status", "alive", "ready"}, "/status",
       {{"/alive-GET", "alive"}, {"/ready-GET", "ready"}, {"/status-GET", "status"}}},
      {"empty path", {"", "alive", "ready"}, "/",
       {{"/-GET", "/-GET"}, {"/alive-GET", "alive"}, {"/ready-GET", "ready"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [router, err] = NewRouterWithConfig("vorlap", c.config);
    ASSERT_FALSE(err);
    // The comparison with the expected vector depends on order, so the cases list the keys as the
    // table yields them, sorted: "/-GET" comes before "/alive-GET". The name keeps the configured
    // text, so "status" and "/status" give the same path but different names, while an empty one
    // falls back to the key.
    std::vector<std::pair<std::string, std::string>> names(router->routeNames().begin(), router->routeNames().end());
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(Serve(*router, "GET", c.info_path).body(), kEmptyInfo);
  }

  // Equal info and liveness paths: the later one (liveness) wins.
  auto [router, err] = NewRouterWithConfig("vorlap", {"same", "same", "ready"});
  // Two endpoints on one path are not reported as an error.
  ASSERT_FALSE(err);
  const auto rec = Serve(*router, "GET", "/same");
  EXPECT_EQ(rec.status(), 200);
  // The empty body is what tells the liveness answer from the info answer, which would be JSON
  // with the same status.
  EXPECT_EQ(rec.body(), "");
  EXPECT_EQ(router->routeNames().at("/same-GET"), "same");
}

TEST(HealthRouterTest, RouteNamesAndMiddlewareOrder) {
  auto router = MustRouter();
  std::vector<std::string> trace;
  // Builds a middleware in three layers: the label gives a middleware, which wraps the next
  // handler in one that records "label:name" and then calls it. Recording comes first, so the
  // trace lists the steps from the outside in. Labels are captured by copy because the inner
  // functions outlive the call that made them; trace is shared by reference.
  auto tracing = [&trace](std::string label) {
    return [&trace, label](http::HandlerPtr next) {
      return http::MakeHandler([&trace, label, next](http::ResponseWriter& w, const http::Request& r) {
        trace.push_back(label + ":" + RouteNameOf(r));
        next->ServeHTTP(w, r);
      });
    };
  };
  // Writes neither status nor body, so the 200 checked below is the default for a handler that
  // says nothing.
  auto endpoint = [&trace](http::ResponseWriter&, const http::Request& r) { trace.push_back("h:" + RouteNameOf(r)); };

  RouteGroup rg;
  // The group's middleware wraps its three routes, a outside b. The c given with the first route
  // applies to that route only and sits closest to the endpoint.
  rg.WithMiddleware(tracing("a"), tracing("b"))
      .WithHandlerFunc("/with-c", "GET", "with-c", endpoint, tracing("c"))
      .WithHandler("/plain", "POST", "", http::MakeHandler(endpoint))
      .WithHandlerFunc("/lower", "get", "lower", endpoint);
  ASSERT_FALSE(router->RegisterGroup(rg));

  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> want;
  } cases[] = {
      // The name middleware runs first: every later step sees the name.
      {"GET", "/with-c", {"a:with-c", "b:with-c", "c:with-c", "h:with-c"}},
      // No name given: the key is the name.
      {"POST", "/plain", {"a:/plain-POST", "b:/plain-POST", "h:/plain-POST"}},
      // Registered as "get": GET reaches it, but the table holds "/lower-get",
      // so the request carries the fallback key.
      {"GET", "/lower", {"a:/lower-GET", "b:/lower-GET", "h:/lower-GET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    trace.clear();
    EXPECT_EQ(Serve(*router, c.method, c.path).status(), 200);
    EXPECT_EQ(trace, c.want);
  }
  // The table keeps the method as it was written at registration, in lower case here, even though
  // GET requests reach the route.
  EXPECT_EQ(router->routeNames().at("/lower-get"), "lower");
  EXPECT_EQ(router->routeNames().at("/plain-POST"), "/plain-POST");

  // The group's middleware stays on its own routes.
  trace.clear();
  // A default route, registered outside this group, so neither a nor b may leave a mark in the
  // trace.
  Serve(*router, "GET", "/livez");
  EXPECT_THAT(trace, IsEmpty());
}

TEST(RouteGroupTest, ValidationErrors) {
  auto router = MustRouter();
  // A route with a name but no handler. It goes in through Record, which keeps it, whereas the
  // With functions would drop it before validation could see it.
  handlerRoute no_handler;
  no_handler.name = "x";
  RouteGroup missing_handler;
  // The sound route "/ok" stands beside the broken one, so that the 404 further down shows the
  // group is refused as a whole.
  missing_handler.WithHandlerFunc("/ok", "GET", "ok", [](http::ResponseWriter&, const http::Request&) {})
      .Record("/x", "GET", no_handler);
  RouteGroup dropped;  // every route dropped: a null handler and an empty function record nothing
  dropped.WithHandler("/a", "GET", "a", nullptr).WithHandlerFunc("/b", "GET", "b", nullptr);
  RouteGroup empty;

  struct Case {
    const char* name;
    const RouteGroup* group;
    const char* want;
  } cases[] = {
      {"absent", nullptr, "route group validation error: nil object"},
      {"empty", &empty, "route group validation error: no routes supplied"},
      {"dropped", &dropped, "route group validation error: no routes supplied"},
      {"no handler", &missing_handler, "route group validation error: no handler or handlerFunc for route[/x - GET]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each group is checked twice, by Validate and by RegisterGroup, which must give the same
    // message. Is() matches the general error, so callers can test for the kind without comparing
    // text.
    const Error err = Validate(c.group);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(err.Is(ErrRouteGroupValidation));
    const Error reg = router->RegisterGroup(c.group);
    EXPECT_EQ(reg.message(), c.want);
    EXPECT_TRUE(reg.Is(ErrRouteGroupValidation));
  }
  // Nothing of a failing group was registered.
  EXPECT_EQ(Serve(*router, "GET", "/ok").status(), 404);
  // An empty route name passes validation; registration uses the key as the name instead.
  EXPECT_FALSE(NewRouteGroup()->WithHandlerFunc("/ok", "GET", "", [](auto&, const auto&) {}).Validate());
}

// The router served for real over loopback.
class HealthHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = MustRouter();
    // Port 0: the system chooses; the port is the one this process listens
    // on that it did not before.
    const std::vector<uint16_t> before = http::testing::ListeningPorts(::getpid());
    shutdown_ = router_->ListenAndServe(wg_, "127.0.0.1", 0);
    const Result<uint16_t> port = http::testing::WaitForListeningPort(::getpid(), std::chrono::seconds(10), before);
    // A fatal failure here skips the test body, but gtest still calls TearDown. That works because
    // shutdown_ has been assigned by this point.
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;  // listening: connections are accepted from now on
  }
  void TearDown() override {
    shutdown_();
    // Waiting for zero seconds makes this a check that the server's work was already finished when
    // shutdown_ returned.
    EXPECT_TRUE(wg_.WaitFor(std::chrono::seconds(0)));
  }

  // Declared first, so it is built before the router and destroyed after it, and the capture spans
  // the router's whole life.
  logger::testing::ScopedLogCapture log_;  // keeps the test output quiet
  std::shared_ptr<Router> router_;
  uint16_t port_ = 0;
  WaitGroup wg_;
  async::ShutdownFunc shutdown_;
};

TEST_F(HealthHttpTest, Answers) {
  auto info = http::testing::Do(port_, "GET", "/infoz");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(info->body, kEmptyInfo);
  EXPECT_EQ(info->Get("Content-Type"), "application/json");
  EXPECT_EQ(info->Get("Content-Length"), "51");

  // Created while the server is running: the next request already sees the condition, without a
  // restart.
  auto db = router_->NewReadinessCondition("db");
  EXPECT_EQ(http::testing::Do(port_, "GET", "/readyz")->status, 500);
  db->SetConditionState(true);
  EXPECT_EQ(http::testing::Do(port_, "GET", "/readyz")->status, 200);
  EXPECT_EQ(http::testing::Do(port_, "GET", "/livez")->status, 200);

  // Paths match exactly, so a change of case or a trailing slash gives the plain 404 answer.
  for (const char* path : {"/INFOZ", "/infoz/"}) {
    SCOPED_TRACE(path);
    auto res = http::testing::Do(port_, "GET", path);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->body, "404 page not found\n");
  }

  // HEAD is not answered by the GET route. The path exists, so the answer is 405 with the
  // permitted method in Allow, not 404.
  auto head = http::testing::Do(port_, "HEAD", "/readyz");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->status, 405);
  EXPECT_THAT(head->Values("Allow"), ElementsAre("GET"));
  EXPECT_EQ(head->Get("Content-Length"), "0");

  // An unrecognised method on a known path also gives 405, but without an Allow header.
  auto foo = http::testing::Do(port_, "FOO", "/livez");
  ASSERT_TRUE(foo.ok());
  EXPECT_EQ(foo->status, 405);
  EXPECT_FALSE(foo->Has("Allow"));
  EXPECT_EQ(foo->body, "");
}

}  // namespace
}  // namespace vorlap::qv_health
