/*
 * Turns a ServiceStatus into one compact JSON string and answers GET /statusz with it. The encoder
 * appends to a single string from top to bottom, writing braces and commas by hand, so the order
 * of the statements is the order of the document and each opened object must be closed by a later
 * literal. Strings go through AppendJSONString, while numbers that may be non-finite go through
 * AppendNumber. The route takes a new snapshot for each request and keeps no result between
 * requests.
 */
#include "qv-health/status.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <utility>

#include "qv-health/json.h"
#include "qv-health/route_group.h"

namespace vorlap::qv_health {

namespace {

void AppendKey(std::string& out, std::string_view key) {
  AppendJSONString(out, key);
  out.push_back(':');
}

// JSON has no NaN or infinity, so such a value becomes null and the document still parses.
// Otherwise fmt writes the shortest digits that read back as the same double: 0.1 stays 0.1.
void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}", v);
}

void AppendTime(std::string& out, const Time& t) {
  out.push_back('"');
  AppendRFC3339(out, t, TextZone::kLocal, SubSecond::kMillis);
  out.push_back('"');
}

}  // namespace

std::string EncodeStatusResponse(const ServiceStatus& status) {
  std::string out;
  // Only an estimate to avoid regrowing: ten files reserve 512 + 1600 = 2112 bytes, and longer
  // text still fits because the string grows.
  out.reserve(512 + status.files.size() * 160);
  out.append("{\"service\":{");
  AppendKey(out, "name");
  AppendJSONString(out, status.service_name);
  out.append(",\"version\":");
  AppendJSONString(out, status.version);
  out.append(",\"build\":");
  AppendJSONString(out, status.build);
  out.append(",\"start_time\":");
  AppendTime(out, status.start_time);
  out.append(status.self_metrics ? ",\"self_metrics\":true}" : ",\"self_metrics\":false}");

  out.append(",\"vehicle\":{\"number\":");
  AppendJSONString(out, status.vehicle_number);
  out.append(",\"unit_type\":");
  AppendJSONString(out, status.unit_type);
  out.push_back('}');

  out.append(",\"scan\":");
  // An absent part is written as null instead of being left out, so readers find the same keys in
  // every document.
  if (!status.scan) {
    out.append("null");
  } else {
    const StatusScan& s = *status.scan;
    out.append("{\"start\":");
    AppendTime(out, s.start);
    out.append(",\"duration_seconds\":");
    AppendNumber(out, s.duration_seconds);
    // In a format string "{{" and "}}" stand for single braces. The five closing braces at the end
    // are one for the last placeholder and two literal ones, which close "files" and "scan".
    fmt::format_to(std::back_inserter(out),
                   ",\"files\":{{\"read\":{},\"unchanged\":{},\"old\":{},\"failed\":{},\"stats\":{}}}}}", s.read,
                   s.unchanged, s.old, s.failed, s.stats);
  }

  out.append(",\"scan_failure\":");
  // Tested independently of scan, so the document can show the last completed scan and the present
  // failure side by side.
  if (!status.scan_failure) {
    out.append("null");
  } else {
    const StatusScanFailure& f = *status.scan_failure;
    out.append("{\"since\":");
    AppendTime(out, f.since);
    fmt::format_to(std::back_inserter(out), ",\"failed_scans\":{},\"error\":", f.failed_scans);
    AppendJSONString(out, f.error);
    out.push_back('}');
  }

  out.append(",\"files\":[");
  bool first = true;
  for (const StatusFile& f : status.files) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"name\":");
    AppendJSONString(out, f.name);
    out.append(",\"state\":");
    AppendJSONString(out, f.state);
    out.append(",\"size\":");
    // Tests presence, not value: an empty file is written as 0, and only an unknown size becomes
    // null.
    if (f.size) {
      fmt::format_to(std::back_inserter(out), "{}", *f.size);
    } else {
      out.append("null");
    }
    out.append(",\"age_seconds\":");
    if (f.age_seconds) {
      AppendNumber(out, *f.age_seconds);
    } else {
      out.append("null");
    }
    fmt::format_to(std::back_inserter(out), ",\"lines_accepted\":{},\"lines_rejected\":{},\"last_rejected\":",
                   f.lines_accepted, f.lines_rejected);
    if (f.last_rejected_line > 0) {
      fmt::format_to(std::back_inserter(out), "{{\"line\":{},\"reason\":", f.last_rejected_line);
      AppendJSONString(out, f.last_rejected_reason);
      out.push_back('}');
    } else {
      out.append("null");
    }
    out.append(",\"last_error\":");
    AppendJSONString(out, f.last_error);
    out.push_back('}');
  }
  out.push_back(']');

  const StatusExport& e = status.export_side;
  out.append(",\"export\":{\"endpoint\":");
  AppendJSONString(out, e.endpoint);
  out.append(",\"last_success\":");
  if (e.last_success) {
    AppendTime(out, *e.last_success);
  } else {
    out.append("null");
  }
  out.append(",\"last_error\":");
  AppendJSONString(out, e.last_error);
  // The arguments are matched to the placeholders by position, so both lists must change together.
  // "waiting" takes the queue's own count and therefore equals "collections" in the queue object
  // below.
  fmt::format_to(std::back_inserter(out),
                 ",\"consecutive_failures\":{},\"collections\":{{\"made\":{},\"delivered\":{},\"buffered\":{},"
                 "\"failed\":{},\"dropped\":{},\"waiting\":{},\"dropped_by_cause\":{{\"disk_size\":{},"
                 "\"memory_size\":{},\"age\":{},\"lost\":{}}}}}",
                 e.consecutive_failures, e.made, e.delivered, e.buffered, e.failed, e.dropped, e.queue.collections,
                 e.dropped_disk_size, e.dropped_memory_size, e.dropped_age, e.dropped_lost);
  // The "wire" object stays open across three calls because window_seconds has to pass through
  // AppendNumber; the "}}" that starts the next format string closes it.
  fmt::format_to(std::back_inserter(out), ",\"wire\":{{\"bytes\":{},\"bytes_last_day\":{},\"window_seconds\":",
                 e.wire.bytes, e.wire.bytes_last_day);
  AppendNumber(out, e.wire.window_seconds);
  fmt::format_to(std::back_inserter(out), "}},\"rejected_points\":{},\"partial_success\":", e.rejected_points);
  AppendJSONString(out, e.partial_success);
  const StatusQueue& q = e.queue;
  fmt::format_to(std::back_inserter(out),
                 ",\"queue\":{{\"collections\":{},\"bytes\":{},\"oldest_age_seconds\":", q.collections, q.bytes);
  if (q.oldest_age_seconds) {
    AppendNumber(out, *q.oldest_age_seconds);
  } else {
    out.append("null");
  }
  fmt::format_to(std::back_inserter(out), ",\"duplicates\":{},\"state\":", q.duplicates);
  // A state that was never set is reported as "idle", as on the HTML page.
  AppendJSONString(out, q.state.empty() ? std::string_view("idle") : std::string_view(q.state));
  out.append("},\"clock_step\":");
  if (e.clock_step) {
    out.append("{\"at\":");
    AppendTime(out, e.clock_step->at);
    out.append(",\"seconds\":");
    AppendNumber(out, e.clock_step->seconds);
    out.push_back('}');
  } else {
    out.append("null");
  }
  // Plain append, not a format string, so these are two braces: one closes "export", the other the
  // document.
  out.append("}}");
  return out;
}

Error RegisterStatusRoute(Router& router, std::function<ServiceStatus()> snapshot) {
  // The route outlives this call, so the function is held by shared ownership, and copies of the
  // handler use the same snapshot object and its state.
  auto source = std::make_shared<const std::function<ServiceStatus()>>(std::move(snapshot));
  RouteGroup rg;
  rg.WithHandlerFunc("/statusz", "GET", "statusz", [source](http::ResponseWriter& w, const http::Request&) {
    const std::string body = EncodeStatusResponse((*source)());
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Cache-Control", "no-store");
    w.Write(body);
  });
  return router.RegisterGroup(rg);
}

}  // namespace vorlap::qv_health
