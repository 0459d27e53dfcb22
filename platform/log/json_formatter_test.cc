/*
 * Compares the formatter's output with exact expected lines, then parses some of them with
 * nlohmann::json to show that the text is valid JSON with the same values. MakeEntry gives each
 * entry the same instant and level, and FormatLine runs it through a new formatter. Timestamps
 * print in local time, so tests that compare a whole line set the time zone first.
 */
#include "platform/log/json_formatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/base/testing/scoped_time_zone.h"

namespace vorlap::logger {
namespace {

Entry MakeEntry(std::string message) {
  Entry e;
  e.level = Level::kWarning;
  e.message = std::move(message);
  // The nanoseconds tell truncation from rounding: the tests expect .040, where rounding would
  // give .041.
  e.time = Time{1733472126, 40999999};  // 2024-12-06T08:02:06.040999999Z
  return e;
}

void AddField(Entry& e, std::string name, FieldValue v) { e.fields.push_back({std::move(name), std::move(v)}); }
FieldValue Str(std::string s, FieldValue::Kind kind = FieldValue::Kind::kString) {
  FieldValue v;
  v.kind = kind;
  v.text = std::move(s);
  return v;
}

std::string FormatLine(const Entry& e) {
  Result<std::string> line = NewJSONFormatter()->Format(e);
  EXPECT_TRUE(line.ok());
  // A failed format is recorded above and yields an empty line, so the error result is never
  // dereferenced.
  return line.ok() ? *line : std::string();
}

TEST(JSONFormatterTest, MembersInByteOrderWithClashingFieldsRenamed) {
  Entry e = MakeEntry("failed to parse <x> & go");
  e.has_caller = true;
  e.function = "vorlap::internal::scrapers::Legacy::parseFile";
  e.file = "/src/legacy.cc";
  e.line = 42;
  // The name clashes with a fixed member and becomes "fields.file", which sorts between "error"
  // and "file" since 'e' is below 'l' in the third byte.
  AddField(e, "file", Str("app.txt"));
  AddField(e, "error", Str("open /x: permission denied", FieldValue::Kind::kError));
  AddField(e, "message", Str("m"));
  AddField(e, "count", FieldValue{FieldValue::Kind::kInt, "", -3, 0, 0});
  AddField(e, "zeta", FieldValue{FieldValue::Kind::kBool, "", 1, 0, 0});
  // The largest uint64_t does not fit a signed integer, so it shows that the unsigned path is
  // used. The name starts with '0', which sorts before '@', so this field precedes even the
  // timestamp.
  AddField(e, "0first", FieldValue{FieldValue::Kind::kUint, "", 0, 18446744073709551615u, 0});

  ::vorlap::testing::ScopedTimeZone zone(::vorlap::testing::kCentralEuropeanTime);
  EXPECT_EQ(FormatLine(e), "{\"0first\":18446744073709551615,\"@timestamp\":\"2024-12-06T09:02:06.040+01:00\","
                           "\"count\":-3,\"error\":\"open /x: permission denied\",\"fields.file\":\"app.txt\","
                           "\"fields.message\":\"m\",\"file\":\"/src/legacy.cc:42\","
                           "\"func\":\"vorlap::internal::scrapers::Legacy::parseFile\",\"level\":\"warning\","
                           "\"message\":\"failed to parse \\u003cx\\u003e \\u0026 go\",\"zeta\":true}\n");

  const auto parsed = nlohmann::json::parse(FormatLine(e));
  EXPECT_EQ(parsed["fields.file"], "app.txt");
  EXPECT_EQ(parsed["message"], "failed to parse <x> & go");
}

TEST(JSONFormatterTest, EmptyMessageKeptAndCallerOnlyWhenReported) {
  ::vorlap::testing::ScopedTimeZone zone("UTC0");
  EXPECT_EQ(FormatLine(MakeEntry("")),
            "{\"@timestamp\":\"2024-12-06T08:02:06.040Z\",\"level\":\"warning\",\"message\":\"\"}\n");
}

TEST(JSONFormatterTest, Numbers) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0.5, "0.5"},
      {100, "100"},
      {-0.0, "-0"},
      {12.25, "12.25"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-300, "1.5e-300"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::quiet_NaN(), "\"NaN\""},
      {std::numeric_limits<double>::infinity(), "\"+Inf\""},
      {-std::numeric_limits<double>::infinity(), "\"-Inf\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Entry e = MakeEntry("m");
    AddField(e, "v", FieldValue{FieldValue::Kind::kDouble, "", 0, 0, c.in});
    const std::string line = FormatLine(e);
    const auto parsed = nlohmann::json::parse(line);
    // "v" sorts after "message", so it is the last member; the closing brace keeps "100" from
    // matching the start of a longer number.
    const std::string member = "\"v\":" + c.want + "}";
    EXPECT_NE(line.find(member), std::string::npos) << line;
    // Non-finite values are JSON strings and cannot be read as a double. -0.0 equals 0.0 here, so
    // only the text check above covers its sign.
    if (std::isfinite(c.in)) {
      EXPECT_EQ(parsed["v"].get<double>(), c.in);
    }
  }
}

}  // namespace
}  // namespace vorlap::logger
