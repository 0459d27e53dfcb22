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
// with the text's userinfo redacted (RedactUserinfo); the reason never quotes
// a piece of it.
Result<EndpointUrl> ParseEndpointUrl(std::string_view text);

// `text` with its userinfo replaced by "REDACTED", for error texts: all from
// the start of the authority (after "//", else from the text's start) up to
// the last "@" of the text; unchanged without "@".
// "http://user:pw@[bad-host" -> "http://REDACTED@[bad-host".
std::string RedactUserinfo(std::string_view text);

}  // namespace vorlap::otel
