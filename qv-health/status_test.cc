/*
 * Checks the JSON that EncodeStatusResponse makes of a ServiceStatus and how a router serves it at
 * /statusz. Sample builds one well-filled status; the first test parses its encoding and compares
 * the members, and the route test hands out the same status as its snapshot. A default status
 * shows what is written before anything has happened. A value changed in Sample must be changed in
 * the first test's expectations too, while the route test follows by itself.
 */
#include "qv-health/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/base/testing/scoped_time_zone.h"
#include "platform/http/testing/test_client.h"

namespace vorlap::qv_health {
namespace {

using nlohmann::json;

// Builds a new, equal status on each call, which the route test relies on when it compares the
// served body with a second encoding. The last success, the failed count and three of the four
// drop causes keep their defaults, so unset members are covered beside set ones.
ServiceStatus Sample() {
  ServiceStatus s;
  s.service_name = "vorlap";
  s.version = "1.4.0";
  s.build = "Wed Dec 16 10:00:00 UTC 2026";
  s.vehicle_number = "4711";
  s.unit_type = "ABC-1";
  s.start_time = Time{1'700'000'000, 123'000'000};
  // Five different counts, so that two swapped in the encoder would show in the comparison.
  s.scan = StatusScan{Time{1'700'000'060, 0}, 0.25, 1, 2, 3, 4, 5};
  s.scan_failure = StatusScanFailure{Time{1'700'000'120, 0}, 4, "open /spool: \"too many\" open files"};
  s.files.push_back(StatusFile{"app.txt", "read", 1200, 1.5, 10, 2, "", 7, "a rate belongs only to the kind rate"});
  // A name with every kind of text a file system allows.
  s.files.push_back(
      StatusFile{"b\"<&>\n\xff.txt", "failed", std::nullopt, std::nullopt, 0, 0, "open /spool/b: permission denied", 0, ""});
  s.export_side.endpoint = "https://collector:4317";
  s.export_side.last_error = "rpc error: code = Unavailable";
  s.export_side.consecutive_failures = 3;
  s.export_side.made = 20;
  s.export_side.delivered = 7;
  s.export_side.buffered = 3;
  s.export_side.dropped = 1;
  s.export_side.dropped_memory_size = 1;
  s.export_side.wire = StatusWire{123456, 23456, 3600.5};
  s.export_side.rejected_points = 5;
  s.export_side.partial_success = "5 points \"too old\"";
  s.export_side.queue = StatusQueue{12, 4096, 61.5, 2, "catching_up"};
  s.export_side.clock_step = StatusClockStep{Time{1'700'000'180, 0}, -31536000};
  return s;
}

TEST(StatusTest, DocumentHasEveryMemberAndEscapesNames) {
  // Times are written in the local zone.
  ::vorlap::testing::ScopedTimeZone zone(::vorlap::testing::kCentralEuropeanTime);
  const std::string body = EncodeStatusResponse(Sample());
  EXPECT_NE(body.back(), '\n');
  // A file name in the sample holds a '<', so the body may carry it only as a JSON escape; parsing
  // must give it back, as the check of that name below shows.
  EXPECT_EQ(body.find('<'), std::string::npos) << "HTML-safe like the other health answers";
  const json doc = json::parse(body);

  EXPECT_EQ(doc["service"]["name"], "vorlap");
  EXPECT_EQ(doc["service"]["version"], "1.4.0");
  EXPECT_EQ(doc["service"]["build"], "Wed Dec 16 10:00:00 UTC 2026");
  EXPECT_EQ(doc["service"]["self_metrics"], true);
  // 1,700,000,000 s is 22:13:20 UTC, one hour later in this zone in November, and 123,000,000 ns
  // become .123. The other times lie 60, 120 and 180 s after it.
  EXPECT_EQ(doc["service"]["start_time"], "2023-11-14T23:13:20.123+01:00");
  EXPECT_EQ(doc["vehicle"], (json{{"number", "4711"}, {"unit_type", "ABC-1"}}));

  EXPECT_EQ(doc["scan"]["start"], "2023-11-14T23:14:20.000+01:00");
  EXPECT_EQ(doc["scan"]["duration_seconds"], 0.25);
  EXPECT_EQ(doc["scan"]["files"], (json{{"read", 1}, {"unchanged", 2}, {"old", 3}, {"failed", 4}, {"stats", 5}}));

  EXPECT_EQ(doc["scan_failure"], (json{{"since", "2023-11-14T23:15:20.000+01:00"},
                                       {"failed_scans", 4},
                                       {"error", "open /spool: \"too many\" open files"}}));

  ASSERT_EQ(doc["files"].size(), 2u);
  EXPECT_EQ(doc["files"][0], (json{{"name", "app.txt"},
                                   {"state", "read"},
                                   {"size", 1200},
                                   {"age_seconds", 1.5},
                                   {"lines_accepted", 10},
                                   {"lines_rejected", 2},
                                   {"last_rejected", {{"line", 7}, {"reason", "a rate belongs only to the kind rate"}}},
                                   {"last_error", ""}}));
  EXPECT_TRUE(doc["files"][1]["last_rejected"].is_null());
  // The byte \xff is not UTF-8 and comes back as U+FFFD (ef bf bd); the quote and the newline
  // survive unchanged.
  EXPECT_EQ(doc["files"][1]["name"], "b\"<&>\n\xef\xbf\xbd.txt");
  EXPECT_TRUE(doc["files"][1]["size"].is_null());
  EXPECT_TRUE(doc["files"][1]["age_seconds"].is_null());
  EXPECT_EQ(doc["files"][1]["last_error"], "open /spool/b: permission denied");

  EXPECT_EQ(doc["export"]["endpoint"], "https://collector:4317");
  EXPECT_TRUE(doc["export"]["last_success"].is_null());
  EXPECT_EQ(doc["export"]["last_error"], "rpc error: code = Unavailable");
  EXPECT_EQ(doc["export"]["consecutive_failures"], 3);
  // The waiting count comes from the queue's 12 collections, and the sample adds up: 7 delivered +
  // 0 failed + 1 dropped + 12 waiting = 20 made. The 3 buffered are not part of that sum.
  EXPECT_EQ(doc["export"]["collections"],
            (json{{"made", 20},
                  {"delivered", 7},
                  {"buffered", 3},
                  {"failed", 0},
                  {"dropped", 1},
                  {"waiting", 12},
                  {"dropped_by_cause", {{"disk_size", 0}, {"memory_size", 1}, {"age", 0}, {"lost", 0}}}}));
  EXPECT_EQ(doc["export"]["wire"], (json{{"bytes", 123456}, {"bytes_last_day", 23456}, {"window_seconds", 3600.5}}));
  EXPECT_EQ(doc["export"]["rejected_points"], 5);
  EXPECT_EQ(doc["export"]["partial_success"], "5 points \"too old\"");
  EXPECT_EQ(doc["export"]["queue"], (json{{"collections", 12},
                                          {"bytes", 4096},
                                          {"oldest_age_seconds", 61.5},
                                          {"duplicates", 2},
                                          {"state", "catching_up"}}));
  EXPECT_EQ(doc["export"]["clock_step"],
            (json{{"at", "2023-11-14T23:16:20.000+01:00"}, {"seconds", -31536000}}));
}

TEST(StatusTest, BeforeTheFirstScanAndExport) {
  ServiceStatus s;
  s.self_metrics = false;
  const json doc = json::parse(EncodeStatusResponse(s));
  // doc is const, and operator[] on a const json needs the key to exist, so members without a
  // value must be written as null, not left out.
  EXPECT_TRUE(doc["scan"].is_null());
  EXPECT_TRUE(doc["scan_failure"].is_null());
  EXPECT_EQ(doc["files"], json::array());
  EXPECT_TRUE(doc["export"]["last_success"].is_null());
  EXPECT_TRUE(doc["export"]["clock_step"].is_null());
  EXPECT_TRUE(doc["export"]["queue"]["oldest_age_seconds"].is_null());
  EXPECT_EQ(doc["export"]["queue"]["state"], "idle");
  EXPECT_EQ(doc["service"]["self_metrics"], false);
}

TEST(StatusTest, RouteServesTheSnapshotAndLeavesTheOthersAlone) {
  auto [router, err] = NewRouter("vorlap");
  ASSERT_FALSE(err);
  int calls = 0;
  // Counts its calls to show that one request takes exactly one snapshot.
  ASSERT_FALSE(RegisterStatusRoute(*router, [&] {
    ++calls;
    return Sample();
  }));
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/statusz";
  http::ResponseRecorder rec;
  router->ServeHTTP(rec, r);
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.headers().Get("Cache-Control"), "no-store");
  // Both encodings use the process's current zone, so no zone has to be fixed here.
  EXPECT_EQ(rec.body(), EncodeStatusResponse(Sample()));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(router->routeNames().at("/statusz-GET"), "statusz");

  http::Request info;
  info.method = "GET";
  info.target = info.path = "/infoz";
  http::ResponseRecorder info_rec;
  router->ServeHTTP(info_rec, info);
  // Adding the status route must leave this answer of the router as it was.
  EXPECT_EQ(info_rec.body(), R"({"service_name":"vorlap","readiness_conditions":{}})");
}

}  // namespace
}  // namespace vorlap::qv_health
