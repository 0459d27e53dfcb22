#include "platform/otel/endpoint_url.h"

#include <gtest/gtest.h>

namespace vorlap::otel {
namespace {

TEST(EndpointUrlTest, ParsesLikeTheGenericSyntax) {
  struct Case {
    std::string text;
    std::string scheme;
    std::string host;
    std::string path;
  };
  const Case cases[] = {
      {"http://collector:4317", "http", "collector:4317", ""},
      {"https://collector:4317", "https", "collector:4317", ""},
      {"HTTPS://collector:4317", "https", "collector:4317", ""},
      {"http://collector:4317/v1/metrics", "http", "collector:4317", "/v1/metrics"},
      {"", "", "", ""},
      {"collector:4317", "collector", "", ""},  // the host name reads as a scheme
      {"http://otel_collector:4317", "http", "otel_collector:4317", ""},
      {"http://user:pw@collector:4317", "http", "collector:4317", ""},
      {"http://[::1]:4317", "http", "[::1]:4317", ""},
      {"http://collector:", "http", "collector:", ""},
      {"http://collector:4317/a%20b?x=1#frag", "http", "collector:4317", "/a b"},
      {"/just/a/path", "", "", "/just/a/path"},
      {"//collector:4317", "", "collector:4317", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<EndpointUrl> url = ParseEndpointUrl(c.text);
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
  }
}

TEST(EndpointUrlTest, RefusesWhatDoesNotParse) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"10.0.0.1:4317", "parse \"10.0.0.1:4317\": first path segment in URL cannot contain colon"},
      {"otel_collector:4317", "parse \"otel_collector:4317\": first path segment in URL cannot contain colon"},
      {":4317", "parse \":4317\": missing protocol scheme"},
      {"http://collector:abc", "parse \"http://collector:abc\": invalid port \":abc\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://coll ector:4317", "parse \"http://coll ector:4317\": invalid character \" \" in host name"},
      {"http://collector:4317/%zz", "parse \"http://collector:4317/%zz\": invalid URL escape \"%zz\""},
      {"http://collector:4317\n", "parse \"http://collector:4317\\n\": net/url: invalid control character in URL"},
      // Userinfo never appears, nor a reason that would quote a piece of it.
      {"http://user:pw@[bad-host", "parse \"http://REDACTED@[bad-host\": missing ']' in host"},
      {"http://user:p/w@collector:4317", "parse \"http://REDACTED@collector:4317\": net/url: invalid userinfo"},
      {"http://us er:pw@collector:4317", "parse \"http://REDACTED@collector:4317\": net/url: invalid userinfo"},
      {"http://user:pw@collector:abc", "parse \"http://REDACTED@collector:abc\": invalid port \":abc\" after host"},
      {"1user:pw@collector", "parse \"REDACTED@collector\": first path segment in URL cannot contain colon"},
      // Nor a query or a fragment, which carry tokens as often.
      {"http://[::1:4317/?token=SECRET", "parse \"http://[::1:4317/?REDACTED\": missing ']' in host"},
      {"http://collector:abc/?token=SECRET#SECRET",
       "parse \"http://collector:abc/?REDACTED#REDACTED\": invalid port \":abc\" after host"},
      {"http://collector:4317/#SECRET%zz",
       "parse \"http://collector:4317/#REDACTED\": invalid URL escape in the fragment"},
      {"http://u:SECRET@collector:4317/#x%zz",
       "parse \"http://REDACTED@collector:4317/#REDACTED\": invalid URL escape in the fragment"},
      {"http://collector:4317/%zz?token=SECRET",
       "parse \"http://collector:4317/%zz?REDACTED\": invalid URL escape \"%zz\""},
      {"http://collector:4317/?token=SECRET\x01",
       "parse \"http://collector:4317/?REDACTED\": net/url: invalid control character in URL"},
      {"http://user:SECRET?x@collector:abc",
       "parse \"http://REDACTED@collector:abc\": invalid port \":abc\" after host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<EndpointUrl> url = ParseEndpointUrl(c.text);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().message(), c.error);
  }
}

TEST(EndpointUrlTest, RedactsEveryPartThatMayHoldASecret) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"http://collector:4317", "http://collector:4317"},
      {"", ""},
      {"http://user:pw@collector:4317/v1", "http://REDACTED@collector:4317/v1"},
      {"http://collector:4317/v1?token=t#frag", "http://collector:4317/v1?REDACTED#REDACTED"},
      {"http://collector:4317/?a=1?b=2", "http://collector:4317/?REDACTED"},
      {"http://collector:4317/#a?b", "http://collector:4317/#REDACTED"},
      {"http://collector:4317/?#", "http://collector:4317/?#"},
      {"user:pw@collector?x", "REDACTED@collector?REDACTED"},
      // A password with "/" or "?" still ends at the last "@".
      {"https://u:p/w?x@collector:4317?t=1", "https://REDACTED@collector:4317?REDACTED"},
      // Text that does not parse is cut the same way.
      {"http://[::1:4317/?token=SECRET", "http://[::1:4317/?REDACTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RedactEndpoint(c.text), c.shown);
  }
}

}  // namespace
}  // namespace vorlap::otel
