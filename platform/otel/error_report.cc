#include "platform/otel/error_report.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

#include "platform/base/file.h"

namespace vorlap::otel {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}
ErrorSink& Sink() {
  static ErrorSink* sink = new ErrorSink;  // never destroyed: reports may come during exit
  return *sink;
}

}  // namespace

void ReportError(std::string_view message) {
  {
    std::scoped_lock lock(SinkMutex());
    if (Sink()) {
      Sink()(message);
      return;
    }
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  (void)WriteAll(STDERR_FILENO, line);  // nowhere left to report a failure
}

ErrorSink SetErrorSinkForTesting(ErrorSink sink) {
  std::scoped_lock lock(SinkMutex());
  ErrorSink previous = std::move(Sink());
  Sink() = std::move(sink);
  return previous;
}

}  // namespace vorlap::otel
