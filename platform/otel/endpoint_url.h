// EndpointUrl: the parts of a collector endpoint URL the exporter uses,
// parsed by the RFC 3986 generic syntax with the common reading of it for
// network addresses:
//   "http://collector:4317"  -> scheme "http", host "collector:4317"
//   "collector:4317"         -> scheme "collector", no host (opaque "4317")
//   "10.0.0.1:4317"          -> error: a colon in the first path segment
//   ""                       -> every part empty
// The scheme is lower-cased; host and path are percent-decoded.
//
// Thread-safe (pure function).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace vorlap::otel {

struct EndpointUrl {
  std::string scheme;    // lower case; empty when the text has none
  std::string userinfo;  // as written
  std::string host;      // host and port as written (decoded); empty without authority
  std::string path;      // decoded
  std::string opaque;    // the rest after "scheme:" when no "/" follows
  std::string query;     // raw, without "?"
  std::string fragment;  // decoded, without "#"
};

// Error text: `parse "<text>": <reason>`, e.g.
// `parse "10.0.0.1:4317": first path segment in URL cannot contain colon`,
// with the text's secrets redacted (RedactEndpoint); the reason never quotes
// a piece of what is hidden.
Result<EndpointUrl> ParseEndpointUrl(std::string_view text);

// `text` as it may be shown anywhere (errors, reports, logs, status pages),
// whether it parses or not: each part that may carry a credential replaced
// by "REDACTED":
//  - userinfo: all from the start of the authority (after the first "//",
//    else from the text's start) up to the last "@" of the text;
//  - query: after the first "?" that follows, up to a "#";
//  - fragment: after the first "#" that follows.
// An empty part stays empty. The cut is lexical on purpose: a text that does
// not parse hides at least what a parse would have taken for those parts.
// "http://user:pw@[bad-host/?token=x#y" -> "http://REDACTED@[bad-host/?REDACTED#REDACTED".
std::string RedactEndpoint(std::string_view text);

}  // namespace vorlap::otel
