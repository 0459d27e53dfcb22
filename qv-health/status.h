// The status page: "/statusz" on the health port, a JSON document about the
// running service for people and scripts (identity, the last spool scan and
// each spool file in it, the export side).
//
// The record is filled by the service (see internal/selfobs); this unit owns
// the document's shape and its encoding. What goes in must never hold header
// values, tokens or key material: the endpoint is given as scheme and target
// only.
//
// Thread-safe: EncodeStatusResponse is a pure function; the route calls its
// snapshot function from the server's threads (which must be thread-safe).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "qv-health/router.h"

namespace vorlap::qv_health {

// One spool file as the last scan saw it.
struct StatusFile {
  std::string name;
  std::string state;                  // read, unchanged, old, failed, stats
  std::optional<int64_t> size;        // bytes; absent when its status could not be read
  std::optional<double> age_seconds;  // from its last modification to the scan's start
  int64_t lines_accepted = 0;         // in its last read
  int64_t lines_rejected = 0;
  std::string last_error;  // as logged; empty when its last read was clean
  // The last line rejected in its last read: its number in the file and why
  // (vorlap_check_spool's words); 0 and empty when none was.
  int64_t last_rejected_line = 0;
  std::string last_rejected_reason;
};

struct StatusScan {
  Time start;
  double duration_seconds = 0;
  int64_t read = 0, unchanged = 0, old = 0, failed = 0, stats = 0;
};

// Set while the scan fails as a whole (the spool directory cannot be listed);
// cleared by the next scan that runs to its end.
struct StatusScanFailure {
  Time since;                // wall time of the first failed scan in the run
  int64_t failed_scans = 0;  // failed scans in a row
  std::string error;         // the last one's error, as logged
};

// What waits for delivery in the export queue.
struct StatusQueue {
  int64_t collections = 0;                   // collections made and not yet delivered
  int64_t bytes = 0;                         // their encoded size, in memory and on disk
  std::optional<double> oldest_age_seconds;  // how long the oldest has waited; absent when empty
  int64_t duplicates = 0;                    // requests sent again after a failure or timeout, since start
  std::string state;                         // "idle", "sending", "catching_up", "retrying"
};

// The last step of the wall clock the service saw (against the boot clock).
struct StatusClockStep {
  Time at;             // wall time when the step was seen (after it)
  double seconds = 0;  // size of the step; negative: the clock went back
};

// What the exports put on the wire: requests as sent (after gzip when on),
// every attempt that reached the collector or timed out on the way.
struct StatusWire {
  int64_t bytes = 0;            // since start
  int64_t bytes_last_day = 0;   // in the last 24 h, or since start when that is shorter
  double window_seconds = 0;    // the time bytes_last_day covers: 24 h, or the time since start
};

struct StatusExport {
  std::string endpoint;              // "<scheme>://<host:port>", never userinfo, path or query
  std::optional<Time> last_success;  // absent before the first delivered export
  std::string last_error;            // of the last failed export; empty once one is delivered
  int64_t consecutive_failures = 0;
  // Collections since start: made (handed to the export queue) and what
  // became of them. A collection ends delivered, failed (refused for good),
  // dropped, or still waits (queue.collections); buffered only says it went
  // to the buffer on its way. With an empty buffer at start-up,
  // made == delivered + failed + dropped + queue.collections whenever no
  // collection is being handed over (a backlog found at start-up adds to the
  // right side).
  int64_t made = 0;
  int64_t delivered = 0, buffered = 0, failed = 0, dropped = 0;
  // Of `dropped`, by cause: the buffer's size cap on disk, the memory cap,
  // buffer.max_age, records lost (deleted or unreadable).
  int64_t dropped_disk_size = 0, dropped_memory_size = 0, dropped_age = 0, dropped_lost = 0;
  StatusWire wire;
  int64_t rejected_points = 0;  // points the collector refused in partial successes, since start
  std::string partial_success;  // the collector's message of the last partial success; empty if none
  StatusQueue queue;
  std::optional<StatusClockStep> clock_step;  // absent while the clock has not stepped
};

// One read interval of the recent past, as the export queue reported it.
struct StatusHistoryPoint {
  bool known = false;         // the service ran then (false before its start)
  int64_t made = 0;           // collections made in the interval
  int64_t delivered = 0;      // collections delivered in it (of any age)
  int64_t dropped = 0;        // collections dropped in it (caps, lost files)
  int64_t waiting = 0;        // collections waiting at its end (the most seen in it)
  bool outage = false;        // exports failed in it (the queue was retrying)
  bool clock_step = false;    // the wall clock stepped in it
};

// The last hour, one point per read interval (or per a longer bucket when
// the interval is short, so at most a few hundred points), oldest first; the
// last point is the interval in progress.
struct StatusHistory {
  double interval_seconds = 0;  // the time each point covers; 0: no history kept
  std::vector<StatusHistoryPoint> points;
};

struct ServiceStatus {
  std::string service_name;
  std::string version;
  std::string build;
  std::string vehicle_number;
  std::string unit_type;
  Time start_time;
  bool self_metrics = true;        // exported on the "vorlap" meter
  std::optional<StatusScan> scan;  // absent before the first completed scan
  std::optional<StatusScanFailure> scan_failure;
  std::vector<StatusFile> files;  // files listed in that scan, in name order
  StatusExport export_side;
  StatusHistory history;  // shown on the page only (not in the JSON document)
};

// The document, compact, members in a fixed order, no line feed at the end:
// {"service":{"name","version","build","start_time","self_metrics"},
//  "vehicle":{"number","unit_type"},
//  "scan":null|{"start","duration_seconds","files":{"read","unchanged","old","failed","stats"}},
//  "scan_failure":null|{"since","failed_scans","error"},
//  "files":[{"name","state","size","age_seconds","lines_accepted","lines_rejected",
//            "last_rejected":null|{"line","reason"},"last_error"}],
//  "export":{"endpoint","last_success","last_error","consecutive_failures",
//            "collections":{"made","delivered","buffered","failed","dropped","waiting",
//                           "dropped_by_cause":{"disk_size","memory_size","age","lost"}},
//            "wire":{"bytes","bytes_last_day","window_seconds"},
//            "rejected_points","partial_success",
//            "queue":{"collections","bytes","oldest_age_seconds","duplicates","state"},
//            "clock_step":null|{"at","seconds"}}}
// Times are RFC 3339 in the local zone with milliseconds; absent values are
// null. Strings are escaped as in the other health answers (json.h).
std::string EncodeStatusResponse(const ServiceStatus& status);

// Registers GET "/statusz" (route name "statusz") on `router`: 200,
// "Content-Type: application/json", "Cache-Control: no-store", the encoded
// `snapshot()`. Error: as Router::RegisterGroup.
Error RegisterStatusRoute(Router& router, std::function<ServiceStatus()> snapshot);

}  // namespace vorlap::qv_health
