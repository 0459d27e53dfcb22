/*
 * Checks the info body byte for byte, then through a separate JSON parser.
 */
#include "qv-health/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorlap::qv_health {
namespace {

TEST(InfoResponseTest, CompactMembersInOrder) {
  EXPECT_EQ(EncodeInfoResponse("vorlap", {}), R"({"service_name":"vorlap","readiness_conditions":{}})");
  EXPECT_EQ(EncodeInfoResponse("vorlap", {}).size(), 51u);
  // std::string compares bytes as unsigned, so "\xff" sorts after "a" and "b".
  const std::string body = EncodeInfoResponse("s<1>", {{"b", true}, {"a", false}, {"\xff", true}});
  EXPECT_EQ(body, R"({"service_name":"s\u003c1\u003e","readiness_conditions":{"a":false,"b":true,"\ufffd":true}})");
  // An independent parser reads it back.
  const auto parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["service_name"], "s<1>");
  EXPECT_EQ(parsed["readiness_conditions"]["a"], false);
  // EF BF BD is U+FFFD in UTF-8: the invalid byte is replaced, not restored.
  EXPECT_EQ(parsed["readiness_conditions"]["\xef\xbf\xbd"], true);
}

}  // namespace
}  // namespace vorlap::qv_health
