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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<EndpointUrl> url = ParseEndpointUrl(c.text);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vorlap::otel
