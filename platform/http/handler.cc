/*
 * Adapts plain functions to the Handler interface and nests middleware around an endpoint.
 */
#include "platform/http/handler.h"

#include <utility>

namespace vorlap::http {

namespace {

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, const Request& r) override { fn_(w, r); }

 private:
  HandlerFunc fn_;
};

}  // namespace

HandlerPtr MakeHandler(HandlerFunc fn) {
  if (!fn) return nullptr;
  return std::make_shared<FuncHandler>(std::move(fn));
}

HandlerPtr Chain(const std::vector<Middleware>& middleware, HandlerPtr endpoint) {
  HandlerPtr h = std::move(endpoint);
  // Goes from last to first because each call wraps what is built so far: {A, B} around E becomes
  // A(B(E)).
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
    if (*it) h = (*it)(std::move(h));
  }
  return h;
}

}  // namespace vorlap::http
