#include "platform/otel/otlp_grpc_exporter_tls.h"

#include <fmt/format.h>
#include <grpc/support/log.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/base/mutex.h"

namespace vorlap::otel {

// TLS handshake failures: gRPC gives the failed call only "Handshake read
// failed" or "failed to connect"; the reason (an unverifiable certificate, a
// name mismatch) reaches nothing but gRPC's own log. A log function installed
// once for the process keeps the last such reason, numbered, and still writes
// every line of gRPC's log to standard error as gRPC would.
namespace {

struct TlsFailures {
  Mutex mu;
  uint64_t sequence VORLAP_GUARDED_BY(mu) = 0;            // reasons seen so far
  std::deque<std::string> reasons VORLAP_GUARDED_BY(mu);  // the last few, newest at the back
};
constexpr size_t kTlsReasonsKept = 4;

TlsFailures& TlsFailureLog() {
  static TlsFailures* failures = new TlsFailures();  // never destroyed: gRPC may log during exit
  return *failures;
}

}  // namespace

// The reason in one of gRPC's TLS log lines, or empty when the line is about
// something else. OpenSSL's error strings end in the reason text
// ("error:0A000086:SSL routines::certificate verify failed").
std::string TlsReasonOf(std::string_view message) {
  if (message.find("Peer name") != std::string_view::npos &&
      message.find("not in peer certificate") != std::string_view::npos) {
    return "name mismatch";
  }
  if (message.find("Handshake failed") == std::string_view::npos &&
      message.find("SSL_ERROR") == std::string_view::npos) {
    return {};
  }
  std::string_view reason = message;
  if (const size_t at = reason.rfind("error:"); at != std::string_view::npos) {
    reason.remove_prefix(at);
    if (const size_t colon = reason.rfind(':'); colon != std::string_view::npos) reason.remove_prefix(colon + 1);
  }
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ' || reason.back() == '\n')) {
    reason.remove_suffix(1);
  }
  while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
  return std::string(reason.empty() ? message : reason);
}

namespace {

void GrpcLog(gpr_log_func_args* args) {
  const std::string_view message = args->message != nullptr ? args->message : "";
  if (std::string reason = TlsReasonOf(message); !reason.empty()) {
    TlsFailures& f = TlsFailureLog();
    MutexLock lock(f.mu);
    ++f.sequence;
    f.reasons.push_back(std::move(reason));
    if (f.reasons.size() > kTlsReasonsKept) f.reasons.pop_front();
  }
  const char* file = args->file != nullptr ? args->file : "";
  if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
  const std::string line =
      fmt::format("{} {}:{}] {}\n", gpr_log_severity_string(args->severity), file, args->line, message);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void InstallGrpcLog() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(GrpcLog); });
}

uint64_t TlsFailureSequence() {
  TlsFailures& f = TlsFailureLog();
  MutexLock lock(f.mu);
  return f.sequence;
}

// The reasons of the TLS failures seen after `since` (distinct, oldest
// first, "; " between them); nullopt when there was none.
std::optional<std::string> TlsFailureSince(uint64_t since) {
  TlsFailures& f = TlsFailureLog();
  MutexLock lock(f.mu);
  if (f.sequence == since) return std::nullopt;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(f.sequence - since, f.reasons.size()));
  std::string out;
  for (size_t i = f.reasons.size() - n; i < f.reasons.size(); ++i) {
    if (out.find(f.reasons[i]) != std::string::npos) continue;
    if (!out.empty()) out += "; ";
    out += f.reasons[i];
  }
  return out;
}

}  // namespace vorlap::otel
