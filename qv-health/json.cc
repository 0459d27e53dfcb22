#include "qv-health/json.h"

#include <fmt/format.h>

#include "platform/base/utf8.h"

namespace vorlap::qv_health {

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<': out.append("\\u003c"); break;
        case '>': out.append("\\u003e"); break;
        case '&': out.append("\\u0026"); break;
        default:
          if (c < 0x20) {
            out.append(fmt::format("\\u{:04x}", c));
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const auto [cp, len] = DecodeUtf8(s, i);
    if (len == 0) {
      out.append("\\ufffd");
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out.append(fmt::format("\\u{:04x}", static_cast<uint32_t>(cp)));
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

std::string EncodeInfoResponse(std::string_view service_name, const std::map<std::string, bool>& conditions) {
  std::string out = "{\"service_name\":";
  AppendJSONString(out, service_name);
  out.append(",\"readiness_conditions\":{");
  bool first = true;
  for (const auto& [name, ready] : conditions) {  // std::map: byte order of the names
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, name);
    out.append(ready ? ":true" : ":false");
  }
  out.append("}}");
  return out;
}

}  // namespace vorlap::qv_health
