/*
 * Answers the three health requests, taking the readiness conditions from each request's context,
 * so the handler itself holds nothing but the service name.
 */
#include "qv-health/handler.h"

#include "qv-health/json.h"
#include "qv-health/readiness.h"

namespace vorlap::qv_health {

handler newHandler(std::string serviceName) { return handler{std::move(serviceName)}; }

void handler::getInfo(http::ResponseWriter& w, const http::Request& r) const {
  const std::string body = EncodeInfoResponse(serviceName, GetReadinessConditionsFromCtx(r).getState());
  w.Header().Set("Content-Type", "application/json");
  w.Write(body);
}

// Touches neither the conditions nor the response, so a component that is not ready does not fail
// liveness.
void handler::getLive(http::ResponseWriter&, const http::Request&) const {}

void handler::getReady(http::ResponseWriter& w, const http::Request& r) const {
  if (!GetReadinessConditionsFromCtx(r).AllReady()) w.WriteHeader(500);
}

}  // namespace vorlap::qv_health
