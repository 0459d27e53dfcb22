// OtlpReceiver: an in-process OTLP/gRPC metrics receiver for tests and the
// debug receiver tool.
//
// Serves MetricsService/Export on an address given at Start (default
// 127.0.0.1 with a port the OS chooses), records every request, and can be
// told to answer the next calls with an error or to hold each answer for a
// while (a slow collector). ReceivedPoint flattens what arrived into one
// record per data point, for easy assertions.
//
// Ownership: owns the gRPC server and its threads; Shutdown (or destruction)
// stops them. Thread-safe: every method may be called from any thread while
// the server runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"

namespace grpc {
class Server;
class ServerCredentials;
}  // namespace grpc

namespace vorlap::otel::testing {

// One data point as it arrived.
struct ReceivedPoint {
  std::string metric;
  std::string description;
  std::string unit;
  std::variant<double, int64_t> value;
  std::map<std::string, std::string> attributes;  // text values; other kinds in their text form
  std::map<std::string, std::string> resource;
  std::string scope;
  uint64_t start_time_unix_nano = 0;
  uint64_t time_unix_nano = 0;
};

// "metric=disk_usage value=12.5 destination=legacy overwrite_field_name=/var ...":
// the metric, the value, then the attributes in key order.
std::string FormatPoint(const ReceivedPoint& point);

// Every data point of every gauge (and sum) in `request`.
std::vector<ReceivedPoint> FlattenRequest(
    const opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest& request);

class OtlpReceiver {
 public:
  using Request = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;

  // Starts serving on `address` ("127.0.0.1:0" lets the OS choose the port).
  // Error: the address cannot be bound.
  static Result<std::unique_ptr<OtlpReceiver>> Start(const std::string& address = "127.0.0.1:0");
  // The same over TLS with the given server certificate chain and key (PEM).
  static Result<std::unique_ptr<OtlpReceiver>> StartTls(const std::string& address, const std::string& cert_chain_pem,
                                                        const std::string& private_key_pem);
  ~OtlpReceiver();
  OtlpReceiver(const OtlpReceiver&) = delete;
  OtlpReceiver& operator=(const OtlpReceiver&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>" (the host given at Start).
  std::string target() const;
  // "http://127.0.0.1:<port>", as a service endpoint setting.
  std::string endpoint_url() const { return "http://" + target(); }

  // The next `n` calls are answered with `grpc_status_code` (a grpc::StatusCode
  // value; 14 = UNAVAILABLE) and are not counted as accepted. With a
  // `retry_delay`, the answer carries a google.rpc.RetryInfo asking the client
  // to wait that long.
  void FailNext(int n, int grpc_status_code = 14, std::optional<std::chrono::nanoseconds> retry_delay = std::nullopt);
  // Whether accepted requests are kept for Requests()/Points() (default yes).
  // A long-running receiver that only watches them through OnRequest turns
  // this off so its memory stays flat; WaitForRequests still counts.
  void KeepRequests(bool keep);
  // Later accepted calls are answered with a partial success: `rejected`
  // points refused, with `message` (0 and "" answer plain success again).
  void SetPartialSuccess(int64_t rejected, std::string message);
  // Each later answer is held back this long (cut short by Shutdown).
  void SetDelay(std::chrono::milliseconds delay);
  // Called with each accepted request, on the server's thread.
  void OnRequest(std::function<void(const Request&)> callback);

  // Calls received so far, failed ones included.
  size_t CallCount() const;
  // The accepted requests, in arrival order.
  std::vector<Request> Requests() const;
  // The data points of the accepted requests, in arrival order.
  std::vector<ReceivedPoint> Points() const;
  // The points of the newest collection in the last accepted request (a
  // request may hold several collections merged).
  std::vector<ReceivedPoint> LastPoints() const;
  // Blocks until at least `n` requests were accepted or `timeout` passed;
  // returns whether they were.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Stops serving (answers in progress are cut short).
  void Shutdown();

 private:
  class Service;
  OtlpReceiver();
  static Result<std::unique_ptr<OtlpReceiver>> StartWith(const std::string& address,
                                                         std::shared_ptr<grpc::ServerCredentials> credentials);

  std::string host_;
  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;

  mutable Mutex mu_;
  mutable CondVar changed_;  // a call arrived or was accepted, or stop
  std::vector<Request> requests_ VORLAP_GUARDED_BY(mu_);
  size_t accepted_ VORLAP_GUARDED_BY(mu_) = 0;
  bool keep_requests_ VORLAP_GUARDED_BY(mu_) = true;
  size_t calls_ VORLAP_GUARDED_BY(mu_) = 0;
  int fail_next_ VORLAP_GUARDED_BY(mu_) = 0;
  int fail_code_ VORLAP_GUARDED_BY(mu_) = 14;
  std::string fail_details_ VORLAP_GUARDED_BY(mu_);  // serialized google.rpc.Status, or empty
  std::chrono::milliseconds delay_ VORLAP_GUARDED_BY(mu_){0};
  int64_t partial_rejected_ VORLAP_GUARDED_BY(mu_) = 0;
  std::string partial_message_ VORLAP_GUARDED_BY(mu_);
  bool stopping_ VORLAP_GUARDED_BY(mu_) = false;
  std::function<void(const Request&)> on_request_ VORLAP_GUARDED_BY(mu_);
};

}  // namespace vorlap::otel::testing
