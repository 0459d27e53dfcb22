/*
 * Drives ParseOtlpHeaders through two tables, one of texts it must accept and one of texts it must
 * refuse. Accepted rows compare the whole header list, so order and decoded bytes count; refused
 * rows compare the exact message. The rules of CheckGrpcHeader are reached through the parser, not
 * by direct calls.
 */
#include "platform/otel/otlp_headers.h"

#include <gtest/gtest.h>

namespace vorlap::otel {
namespace {

// A value may hold "=": "k.v_1=a=b" splits at the first one and gives the value "a=b". The escape
// in "my%2Dkey" has to be decoded before the key is checked, since "%" is not allowed in a key.
TEST(OtlpHeadersTest, ParsesTrimsDecodesAndLowerCasesKeys) {
  const struct {
    std::string text;
    // The binary row passes a length of 2, because a string built from the bare literal would stop
    // at its leading NUL.
    OtlpHeaders want;
  } cases[] = {
      {"", {}},
      {" , ,", {}},
      {"Authorization=Bearer%20abc", {{"authorization", "Bearer abc"}}},
      {" x-Tenant = rail ,\tk.v_1=a=b\t", {{"x-tenant", "rail"}, {"k.v_1", "a=b"}}},
      {"empty=", {{"empty", ""}}},
      {"my%2Dkey=v", {{"my-key", "v"}}},
      {"blob-bin=%00%FF", {{"blob-bin", std::string("\0\xff", 2)}}},  // binary values may hold any byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<OtlpHeaders> h = ParseOtlpHeaders(c.text);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(*h, c.want);
  }
}

// Each refusal names the entry and (when it parsed) the key, never the value
// ("SECRET" stands for a credential).
TEST(OtlpHeadersTest, RefusesWhatGrpcWouldRefuse) {
  const struct {
    std::string text;
    // The line feed hint is fixed text, expected for 0x7f as well.
    std::string error;
  } cases[] = {
      {"authorization=Bearer SECRET\n",
       "header entry 1: header \"authorization\": the value holds a control or non-ASCII byte (value not shown; "
       "trailing line feed?)"},
      {"a=1,authorization=Bearer%0ASECRET",
       "header entry 2: header \"authorization\": the value holds a control or non-ASCII byte (value not shown; "
       "trailing line feed?)"},
      {"x=SECRET\x7f",
       "header entry 1: header \"x\": the value holds a control or non-ASCII byte (value not shown; "
       "trailing line feed?)"},
      {"x=SECRET\xc3\xa9",
       "header entry 1: header \"x\": the value holds a control or non-ASCII byte (value not "
       "shown; trailing line feed?)"},
      {"my key=SECRET", "header entry 1: header \"my key\": a key may hold only a-z, 0-9, \"-\", \"_\" and \".\""},
      {"key\n=SECRET", "header entry 1: header \"key\\n\": a key may hold only a-z, 0-9, \"-\", \"_\" and \".\""},
      {":authority=SECRET",
       "header entry 1: header \":authority\": a key may hold only a-z, 0-9, \"-\", \"_\" and \".\""},
      {"grpc-timeout=SECRET", "header entry 1: header \"grpc-timeout\": keys starting with \"grpc-\" are reserved"},
      {" =SECRET", "header entry 1: header with an empty key"},
      {"a=1,Bearer SECRET", "header entry 2: no \"=\""},
      {"a%zz=SECRET", "header entry 1: bad \"%\" escape in the key"},
      {"a=SECRET%z", "header entry 1 (\"a\"): bad \"%\" escape in the value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<OtlpHeaders> h = ParseOtlpHeaders(c.text);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().message(), c.error);
    // Guards the table itself: a leaking message copied into `error` would pass the exact match
    // but fail here.
    EXPECT_EQ(h.error().message().find("SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorlap::otel
