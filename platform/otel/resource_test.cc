/*
 * Checks DefaultResource against made-up environments: the built-in attributes alone, then entries
 * that add to or override them and malformed ones that are reported and skipped.
 */
#include "platform/otel/resource.h"

#include <gtest/gtest.h>

#include "platform/otel/testing/fake_env.h"

namespace vorlap::otel {
namespace {

using testing::ErrorCapture;
using testing::FakeEnv;

// A missing key gives "<absent>", which a test can tell from an empty value.
std::string Get(const Resource& r, std::string_view key) {
  std::string_view v;
  return r.attributes.Find(key, &v) ? std::string(v) : "<absent>";
}

TEST(ResourceTest, DefaultNamesTheExecutableAndTheSdk) {
  Resource r = DefaultResource(FakeEnv({}));
  EXPECT_EQ(Get(r, "service.name"), "unknown_service:" + ExecutableName());
  EXPECT_EQ(ExecutableName(), "otel_test");
  EXPECT_EQ(Get(r, "telemetry.sdk.language"), "cpp");
  EXPECT_EQ(Get(r, "telemetry.sdk.name"), kSdkName);
  EXPECT_EQ(Get(r, "telemetry.sdk.version"), kSdkVersion);
  EXPECT_EQ(r.attributes.size(), 4u);
}

TEST(ResourceTest, EnvironmentAddsAndOverrides) {
  ErrorCapture errors;
  // Blanks around keys and values are stripped, and "box%201" decodes to "box 1" (%20, then a
  // plain 1). "broken" has no '=', "=novalue" no key and "%zz" no hex digits: three reports. The
  // empty entry in ",," is skipped without one.
  Resource r = DefaultResource(FakeEnv({
      {"OTEL_RESOURCE_ATTRIBUTES",
       " host.name = box%201 ,service.name=from-attrs,broken,=novalue,k=%zz,, deployment=prod"},
      {"OTEL_SERVICE_NAME", "vorlap"},
  }));
  EXPECT_EQ(Get(r, "service.name"), "vorlap") << "OTEL_SERVICE_NAME wins";
  EXPECT_EQ(Get(r, "host.name"), "box 1");
  EXPECT_EQ(Get(r, "deployment"), "prod");
  EXPECT_EQ(Get(r, "k"), "<absent>");
  EXPECT_EQ(errors.lines().size(), 3u) << "one report per malformed entry";

  Resource only_attrs = DefaultResource(FakeEnv({{"OTEL_RESOURCE_ATTRIBUTES", "service.name=from-attrs"}}));
  EXPECT_EQ(Get(only_attrs, "service.name"), "from-attrs");
}

}  // namespace
}  // namespace vorlap::otel
