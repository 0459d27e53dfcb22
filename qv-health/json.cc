/*
 * Builds the info body by appending to one string in a fixed order, leaving the escaping of names
 * to AppendJSONString.
 */
#include "qv-health/json.h"

#include <fmt/format.h>


namespace vorlap::qv_health {

std::string EncodeInfoResponse(std::string_view service_name, const std::map<std::string, bool>& conditions) {
  std::string out = "{\"service_name\":";
  AppendJSONString(out, service_name);
  out.append(",\"readiness_conditions\":{");
  bool first = true;
  for (const auto& [name, ready] : conditions) {  // std::map: byte order of the names
    // The comma precedes each entry but the first, so none trails.
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, name);
    out.append(ready ? ":true" : ":false");
  }
  out.append("}}");
  return out;
}

}  // namespace vorlap::qv_health
