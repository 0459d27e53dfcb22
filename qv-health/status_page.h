// The status page for people: "/status" on the health port renders the same
// record as "/statusz" (qv-health/status.h) as one small, self-contained HTML
// page (no external assets, no script), readable in a laptop's or a phone's
// browser; "/" points to it.
//
// Both answers are served from bytes rendered once per change of the record,
// not per request: StatusCache renders the JSON document and the page
// together from one snapshot when the record's generation has moved on (a
// scan or an export completed) or the bytes are older than a short maximum
// age, and hands every request the same shared bytes until then. A busy
// client therefore costs a copy of the bytes per request, not a rendering.
//
// Every text from outside (file names, errors, the collector's messages) is
// escaped, so a spool file named "<script>...</script>" shows as text. The
// record holds no secret (the endpoint is scheme and target only), and the
// page shows nothing the record does not hold.
//
// Thread-safety: RenderStatusPage depends on its arguments only (and on the
// wall clock for the time it was rendered, in its footer); a StatusCache may be
// used from any number of threads (its snapshot and generation functions must
// be thread-safe).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "qv-health/router.h"
#include "qv-health/status.h"

namespace vorlap::qv_health {

struct StatusPageOptions {
  // The page reloads itself after this long (the service's scrape interval);
  // at least one second.
  std::chrono::nanoseconds refresh = std::chrono::seconds(60);
  // A file not modified for longer than this is marked stale (a file the
  // scan skipped as old, or whose read failed, always is). Default 1 h.
  std::chrono::nanoseconds stale_after = std::chrono::hours(1);
};

// The page: the vehicle, version and start time; the last scan (and a scan
// failure); one table row per spool file with its state, age, size, lines
// accepted and rejected and last error, stale rows first (oldest first) and
// marked (row class "stale", state "old" also "old"; a failed file "failed";
// a row with rejected lines "rejected"), the other rows in name order; the
// export side (endpoint, last success and error, collections, what waits in
// the buffer and its oldest age, partial successes, the last clock step).
// Times in the local zone. Always valid UTF-8: invalid bytes become U+FFFD.
std::string RenderStatusPage(const ServiceStatus& status, const StatusPageOptions& options);

// Appends `text` to `out` with the HTML special characters (& < > " ') as
// character references, each invalid UTF-8 byte replaced by U+FFFD, and each
// control character shown as text: C0 controls (tab and line feed included)
// and DEL as "\xNN", C1 controls (U+0080..U+009F) as "\u00NN".
void AppendHtmlEscaped(std::string& out, std::string_view text);

// Whether an Accept-Encoding field value accepts gzip: a "gzip" (or "*")
// coding, any letter case, whose q-value is not zero.
bool AcceptsGzip(std::string_view accept_encoding);

// The rendered answers of one snapshot, each also gzip-compressed (empty when
// compression failed).
// Each text is shared with the answers that send it (never changed).
struct RenderedStatus {
  std::shared_ptr<const std::string> json;       // EncodeStatusResponse
  std::shared_ptr<const std::string> html;       // RenderStatusPage
  std::shared_ptr<const std::string> json_gzip;  // null when compression failed
  std::shared_ptr<const std::string> html_gzip;
  uint64_t generation = 0;
  std::chrono::steady_clock::time_point rendered_at;
};

class StatusCache {
 public:
  // `snapshot` returns the record as of now; `generation` a number that
  // changes whenever the record does (null: the bytes are renewed only by
  // their age). `max_age` bounds how long bytes are served while the
  // generation stands still, for changes not signalled (default 1 s).
  StatusCache(std::function<ServiceStatus()> snapshot, std::function<uint64_t()> generation, StatusPageOptions options,
              std::chrono::nanoseconds max_age = std::chrono::seconds(1));
  StatusCache(const StatusCache&) = delete;
  StatusCache& operator=(const StatusCache&) = delete;

  // The current answers: the bytes already rendered when they are still
  // current, else rendered now (one thread renders; the others wait for it).
  std::shared_ptr<const RenderedStatus> Get();

 private:
  bool Current(const RenderedStatus& r, uint64_t generation, std::chrono::steady_clock::time_point now) const;

  const std::function<ServiceStatus()> snapshot_;
  const std::function<uint64_t()> generation_;
  const StatusPageOptions options_;
  const std::chrono::nanoseconds max_age_;

  // Held while rendering, so that one thread renders and the others, which
  // wait for it, then serve what it rendered rather than render again. It
  // guards no data.
  Mutex render_mu_ VORLAP_ACQUIRED_BEFORE(mu_);
  Mutex mu_;
  std::shared_ptr<const RenderedStatus> rendered_ VORLAP_GUARDED_BY(mu_);
};

// Registers on `router`, all GET, all from one StatusCache over `snapshot`
// and `generation` (see there):
//   "/statusz" (route "statusz"): 200, "Content-Type: application/json",
//     "Cache-Control: no-store", the JSON document;
//   "/status" (route "status"): 200, "Content-Type: text/html; charset=utf-8",
//     "Cache-Control: no-store", a Content-Security-Policy that allows no
//     script and no outside resource, the page;
//   "/" (route "status-root"): 302 to "/status".
// The two status answers are sent gzip-compressed ("Content-Encoding: gzip",
// "Vary: Accept-Encoding") to a client that accepts it (every browser does):
// a tenth of the bytes to copy and send.
// Error: as Router::RegisterGroup.
Error RegisterStatusRoutes(Router& router, std::function<ServiceStatus()> snapshot,
                           std::function<uint64_t()> generation, StatusPageOptions options);

}  // namespace vorlap::qv_health
