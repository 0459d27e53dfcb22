/*
 * Sends each report to one of two places: a sink held in a process-wide slot, which gets the bare
 * message, or else standard error, which gets it with a local timestamp and newline. One mutex
 * covers both use and replacement of the sink.
 */
#include "platform/otel/error_report.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "platform/base/file.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/base/time.h"

namespace vorlap::otel {
namespace {

// The test sink of ReportError; never destroyed: reports may come during
// exit.
struct SinkSlot {
  Mutex mu;
  ErrorSink sink VORLAP_GUARDED_BY(mu);
};

SinkSlot& Slot() {
  static SinkSlot* const slot = new SinkSlot;
  return *slot;
}

}  // namespace

void ReportError(std::string_view message) {
  {
    SinkSlot& slot = Slot();
    MutexLock lock(slot.mu);
    if (slot.sink) {
      // Called with the lock held, so once SetErrorSinkForTesting returns, no other thread is
      // still inside the previous sink.
      slot.sink(message);
      return;
    }
  }
  const std::time_t now = Now().sec;
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 11 print as 2024/12.
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  (void)WriteAll(STDERR_FILENO, line);  // nowhere left to report a failure
}

ErrorSink SetErrorSinkForTesting(ErrorSink sink) {
  SinkSlot& slot = Slot();
  MutexLock lock(slot.mu);
  ErrorSink previous = std::move(slot.sink);
  slot.sink = std::move(sink);
  return previous;
}

}  // namespace vorlap::otel
