#include "qv-health/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorlap::qv_health {
namespace {

TEST(JSONStringTest, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"db", R"("db")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"é€😀", "\"é€😀\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},   // truncated sequence: one escape per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},      // overlong form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(InfoResponseTest, CompactMembersInOrder) {
  EXPECT_EQ(EncodeInfoResponse("vorlap", {}), R"({"service_name":"vorlap","readiness_conditions":{}})");
  EXPECT_EQ(EncodeInfoResponse("vorlap", {}).size(), 51u);
  const std::string body = EncodeInfoResponse("s<1>", {{"b", true}, {"a", false}, {"\xff", true}});
  EXPECT_EQ(body, R"({"service_name":"s\u003c1\u003e","readiness_conditions":{"a":false,"b":true,"\ufffd":true}})");
  // An independent parser reads it back.
  const auto parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["service_name"], "s<1>");
  EXPECT_EQ(parsed["readiness_conditions"]["a"], false);
  EXPECT_EQ(parsed["readiness_conditions"]["\xef\xbf\xbd"], true);
}

}  // namespace
}  // namespace vorlap::qv_health
