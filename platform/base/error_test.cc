/*
 * Checks errors by their text and by their identity: wrapping or joining may reword the message,
 * but Is must still find the causes inside. The last test covers Result, which holds either a
 * value or such an error.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

#include "platform/base/result.h"

namespace vorlap {
namespace {

const Error kSentinel("environment variable not found");

TEST(ErrorTest, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(ErrorTest, WrapKeepsCauseRecognisable) {
  Error wrapped = Error::Wrap(kSentinel, "lookup failed: %w");
  Error twice = Error::Wrap(wrapped, "outer: %w (again)");
  EXPECT_EQ(twice.message(), "outer: lookup failed: environment variable not found (again)");
  EXPECT_TRUE(twice.Is(kSentinel));
  EXPECT_TRUE(twice.Is(wrapped));
  // Is searches from the wrapper down to its causes, so the inner error does not match the outer
  // one.
  EXPECT_FALSE(kSentinel.Is(twice));
  // Same text, different identity.
  EXPECT_FALSE(twice.Is(Error("environment variable not found")));
}

TEST(ErrorTest, JoinOneMessagePerLineAndEachRecognisable) {
  Error a("a failed"), b("b failed");
  // The empty error in the middle adds no line to the joined text.
  Error joined = Error::Join({a, Error(), Error::Wrap(b, "ctx: %w")});
  EXPECT_EQ(joined.message(), "a failed\nctx: b failed");
  EXPECT_TRUE(joined.Is(a));
  EXPECT_TRUE(joined.Is(b));
  // Joining only empty errors gives an empty error again.
  EXPECT_FALSE(Error::Join({Error(), Error()}));
  EXPECT_EQ(Error::Join({a}).message(), "a failed");
}

TEST(ResultTest, ValueOrError) {
  Result<int> ok = 3;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  Result<int> bad = Error("nope");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_EQ(bad.value_or(7), 7);
}

}  // namespace
}  // namespace vorlap
