// Request: one HTTP request as a handler sees it.
//
// A plain record filled by the server (or by a test). Its context carries the
// request-scoped values that routers and middleware attach; middleware that
// adds a value hands the next handler a copy made by WithContext, and never
// changes the request it was given.
//
// Not thread-safe for mutation; a request is handled on one thread at a time.
#pragma once

#include <string>

#include "platform/http/context.h"
#include "platform/http/headers.h"

namespace vorlap::http {

struct Request {
  std::string method;          // as received, e.g. "GET" (letter case kept)
  std::string target;          // the request target as received, e.g. "/infoz?x=1"
  std::string path;            // the target's path: up to the first '?', no scheme or authority
  std::string query;           // the text after the first '?', without it
  int version = 11;            // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers header;              // the request's header fields
  std::string body;            // the whole request body
  std::string remote_address;  // "ip:port" of the peer; empty when unknown
  Context context;             // request-scoped values

  // A copy of this request that carries `ctx` instead of its own context.
  Request WithContext(Context ctx) const {
    Request copy = *this;
    copy.context = std::move(ctx);
    return copy;
  }
};

// Splits a request target into path and query: "/a?b" -> "/a", "b". An
// absolute target ("http://host/a?b") loses its scheme and authority; an
// absolute target without a path gives the path "/".
void SplitTarget(std::string_view target, std::string& path, std::string& query);

}  // namespace vorlap::http
