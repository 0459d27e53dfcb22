// The health endpoints' handlers: information, liveness and readiness.
//
//   getInfo:  200, "Content-Type: application/json", body
//             {"service_name":"<name>","readiness_conditions":{"<cond>":true|false,...}}
//             (compact, conditions in byte order of their names, no line feed)
//   getLive:  200, empty body, always
//   getReady: 500 with an empty body while a condition is not ready, else 200
// The conditions come from the request's context (ReadinessMiddleware); a
// request that did not pass it is treated as having none.
//
// Thread-safe: the handlers only read the record and the conditions.
#pragma once

#include <string>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace vorlap::qv_health {

struct handler {
  std::string serviceName;

  void getInfo(http::ResponseWriter& w, const http::Request& r) const;
  void getLive(http::ResponseWriter& w, const http::Request& r) const;
  void getReady(http::ResponseWriter& w, const http::Request& r) const;
};

handler newHandler(std::string serviceName);

}  // namespace vorlap::qv_health
