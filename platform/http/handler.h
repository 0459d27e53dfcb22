// Handler, HandlerFunc and Middleware: the request-handling interfaces.
//
// A Handler answers one request through a ResponseWriter. Handlers are shared
// (a route table, a middleware chain and the server may all hold the same one)
// and are called concurrently from the server's handler threads, so an
// implementation must be safe for concurrent use. A handler may block; the
// server runs handlers off its network thread.
//
// A Middleware takes the handler it wraps and returns the wrapping handler; in
// a chain the middleware given first is the outermost.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace vorlap::http {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

// A handler given as a function.
using HandlerFunc = std::function<void(ResponseWriter& w, const Request& r)>;

// Wraps a function as a Handler; nullptr for an empty function.
HandlerPtr MakeHandler(HandlerFunc fn);

using Middleware = std::function<HandlerPtr(HandlerPtr next)>;

// Applies `middleware` around `endpoint`: middleware[0] is the outermost.
// Middleware that is an empty function is skipped.
HandlerPtr Chain(const std::vector<Middleware>& middleware, HandlerPtr endpoint);

}  // namespace vorlap::http
