/*
 * Runs a gRPC metrics service inside the test process and records or refuses what it is sent.
 * StartWith builds the server for both Start and StartTls; from then on Export runs on gRPC's
 * threads while tests use the setters and readers, and mu_ guards the state they share. A call is
 * counted, held for delay_, then failed or accepted, and changed_ wakes the waiters.
 * FlattenRequest turns accepted requests into one record per data point. Shutdown sets stopping_
 * before it stops the server, so that held calls end early.
 */
#include "platform/otel/testing/otlp_receiver.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"

namespace vorlap::otel::testing {
namespace {

namespace collector_pb = opentelemetry::proto::collector::metrics::v1;
namespace common_pb = opentelemetry::proto::common::v1;
namespace metrics_pb = opentelemetry::proto::metrics::v1;

std::string AnyValueText(const common_pb::AnyValue& v) {
  switch (v.value_case()) {
    case common_pb::AnyValue::kStringValue:
      return v.string_value();
    case common_pb::AnyValue::kBoolValue:
      return v.bool_value() ? "true" : "false";
    case common_pb::AnyValue::kIntValue:
      return std::to_string(v.int_value());
    case common_pb::AnyValue::kDoubleValue:
      return fmt::format("{}", v.double_value());
    default:
      // Arrays, key-value lists and bytes have no plain text form, so they appear as protobuf
      // debug text.
      return v.ShortDebugString();
  }
}

std::map<std::string, std::string> AttributeMap(const google::protobuf::RepeatedPtrField<common_pb::KeyValue>& kvs) {
  std::map<std::string, std::string> out;
  // When a key is repeated, the last value wins.
  for (const auto& kv : kvs) out[kv.key()] = AnyValueText(kv.value());
  return out;
}

void AppendPoints(const google::protobuf::RepeatedPtrField<metrics_pb::NumberDataPoint>& points,
                  const ReceivedPoint& proto, std::vector<ReceivedPoint>& out) {
  for (const auto& dp : points) {
    // `proto` carries the resource, scope and metric fields shared by the points; only the value,
    // attributes and times are set per point.
    ReceivedPoint p = proto;
    if (dp.value_case() == metrics_pb::NumberDataPoint::kAsInt) {
      p.value = static_cast<int64_t>(dp.as_int());
    } else {
      // A point with no value set also lands here and reads as 0.0, the protobuf default.
      p.value = dp.as_double();
    }
    p.attributes = AttributeMap(dp.attributes());
    p.start_time_unix_nano = dp.start_time_unix_nano();
    p.time_unix_nano = dp.time_unix_nano();
    out.push_back(std::move(p));
  }
}

// Protobuf wire helpers for the one message built by hand here.
void AppendVarint(std::string& out, uint64_t v) {
  // Seven bits per byte, lowest first, with the high bit set on every byte but the last: 300
  // becomes 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void AppendLenField(std::string& out, uint32_t field, const std::string& body) {
  // The tag is the field number shifted by three plus wire type 2 (length-delimited), so field 1
  // gives 0x0A.
  AppendVarint(out, (field << 3) | 2);
  AppendVarint(out, body.size());
  out += body;
}

// google.rpc.Status { code = 1; message = 2; details = 3 (Any) } with one
// google.rpc.RetryInfo { retry_delay = 1 (Duration { seconds = 1; nanos = 2 }) }.
std::string RetryInfoStatus(int code, std::chrono::nanoseconds delay) {
  // Built from the inside out, because each enclosing field needs the finished size of its body. A
  // delay of 1.5 s is written as seconds = 1 and nanos = 500000000.
  std::string duration;
  AppendVarint(duration, (1 << 3) | 0);
  AppendVarint(duration, static_cast<uint64_t>(delay.count() / 1'000'000'000));
  AppendVarint(duration, (2 << 3) | 0);
  AppendVarint(duration, static_cast<uint64_t>(delay.count() % 1'000'000'000));
  std::string retry_info;
  AppendLenField(retry_info, 1, duration);
  std::string any;
  AppendLenField(any, 1, "type.googleapis.com/google.rpc.RetryInfo");
  AppendLenField(any, 2, retry_info);
  std::string status;
  AppendVarint(status, (1 << 3) | 0);
  AppendVarint(status, static_cast<uint64_t>(code));
  AppendLenField(status, 2, "injected failure");
  AppendLenField(status, 3, any);
  return status;
}

}  // namespace

std::string FormatPoint(const ReceivedPoint& point) {
  std::string out = fmt::format("metric={} value=", point.metric);
  if (const double* d = std::get_if<double>(&point.value)) {
    out += fmt::format("{}", *d);
  } else {
    out += std::to_string(std::get<int64_t>(point.value));
  }
  for (const auto& [k, v] : point.attributes) out += fmt::format(" {}={}", k, v);
  return out;
}

std::vector<ReceivedPoint> FlattenRequest(const collector_pb::ExportMetricsServiceRequest& request) {
  std::vector<ReceivedPoint> out;
  for (const auto& rm : request.resource_metrics()) {
    // Filled in level by level: the resource once, the scope overwritten for each scope, and a
    // fresh copy per metric so that nothing leaks from one metric to the next.
    ReceivedPoint base;
    base.resource = AttributeMap(rm.resource().attributes());
    for (const auto& sm : rm.scope_metrics()) {
      base.scope = sm.scope().name();
      for (const auto& m : sm.metrics()) {
        ReceivedPoint proto = base;
        proto.metric = m.name();
        proto.description = m.description();
        proto.unit = m.unit();
        // Other kinds, such as histograms, add no points.
        if (m.has_gauge()) AppendPoints(m.gauge().data_points(), proto, out);
        if (m.has_sum()) AppendPoints(m.sum().data_points(), proto, out);
      }
    }
  }
  return out;
}

class OtlpReceiver::Service final : public collector_pb::MetricsService::Service {
 public:
  explicit Service(OtlpReceiver& owner) : owner_(owner) {}

  grpc::Status Export(grpc::ServerContext* /*context*/, const collector_pb::ExportMetricsServiceRequest* request,
                      collector_pb::ExportMetricsServiceResponse* response) override {
    std::function<void(const Request&)> callback;
    {
      MutexLock lock(owner_.mu_);
      // Counted before the delay, so CallCount already includes a call that is still being held.
      ++owner_.calls_;
      owner_.changed_.NotifyAll();
      if (owner_.delay_.count() > 0) {
        // The wait gives up mu_, so other calls and the setters proceed meanwhile. Being woken by
        // stopping_ does not fail the call; it is answered as usual.
        owner_.changed_.WaitFor(lock, owner_.delay_, [this]() VORLAP_REQUIRES(owner_.mu_) { return owner_.stopping_; });
      }
      // Read after the wait, so a FailNext made while a call is held applies to that call too. A
      // failed call returns before it is accepted, kept or shown to the callback.
      if (owner_.fail_next_ > 0) {
        --owner_.fail_next_;
        return grpc::Status(static_cast<grpc::StatusCode>(owner_.fail_code_), "injected failure", owner_.fail_details_);
      }
      ++owner_.accepted_;
      if (owner_.partial_rejected_ != 0 || !owner_.partial_message_.empty()) {
        response->mutable_partial_success()->set_rejected_data_points(owner_.partial_rejected_);
        response->mutable_partial_success()->set_error_message(owner_.partial_message_);
      }
      // A copy, since gRPC owns `request` and it does not outlive the call. It is stored under the
      // same lock as the accepted_ increment, so a test woken by WaitForRequests finds it in
      // Requests().
      if (owner_.keep_requests_) owner_.requests_.push_back(*request);
      owner_.changed_.NotifyAll();
      callback = owner_.on_request_;
    }
    // Run from a copy and without mu_, so the callback may call the receiver's own methods.
    // WaitForRequests may return before it has run, and concurrent calls may run it in parallel.
    if (callback) callback(*request);
    return grpc::Status::OK;
  }

 private:
  OtlpReceiver& owner_;
};

OtlpReceiver::OtlpReceiver() = default;

OtlpReceiver::~OtlpReceiver() { Shutdown(); }

Result<std::unique_ptr<OtlpReceiver>> OtlpReceiver::Start(const std::string& address) {
  return StartWith(address, grpc::InsecureServerCredentials());
}

Result<std::unique_ptr<OtlpReceiver>> OtlpReceiver::StartTls(const std::string& address,
                                                             const std::string& cert_chain_pem,
                                                             const std::string& private_key_pem) {
  grpc::SslServerCredentialsOptions ssl;
  // The pair takes the key first and the certificate chain second, the reverse of this function's
  // parameters.
  ssl.pem_key_cert_pairs.push_back({private_key_pem, cert_chain_pem});
  return StartWith(address, grpc::SslServerCredentials(ssl));
}

void OtlpReceiver::SetPartialSuccess(int64_t rejected, std::string message) {
  MutexLock lock(mu_);
  partial_rejected_ = rejected;
  partial_message_ = std::move(message);
}

Result<std::unique_ptr<OtlpReceiver>> OtlpReceiver::StartWith(const std::string& address,
                                                              std::shared_ptr<grpc::ServerCredentials> credentials) {
  std::unique_ptr<OtlpReceiver> r(new OtlpReceiver());
  r->host_ = address.substr(0, address.rfind(':'));
  // The service keeps a reference to the receiver, which stays valid because the object remains at
  // its heap address when the unique_ptr is moved.
  r->service_ = std::make_unique<Service>(*r);
  grpc::ServerBuilder builder;
  // gRPC fills in port_ during BuildAndStart, not here; it stays 0 if the bind fails, which is why
  // both are checked below.
  builder.AddListeningPort(address, std::move(credentials), &r->port_);
  builder.RegisterService(r->service_.get());
  builder.SetMaxReceiveMessageSize(64 << 20);
  r->server_ = builder.BuildAndStart();
  if (!r->server_ || r->port_ == 0) {
    return Error(fmt::format("otlp receiver: cannot listen on {}", address));
  }
  return r;
}

std::string OtlpReceiver::target() const { return fmt::format("{}:{}", host_, port_); }

void OtlpReceiver::FailNext(int n, int grpc_status_code, std::optional<std::chrono::nanoseconds> retry_delay) {
  MutexLock lock(mu_);
  // Replaces what is left of an earlier FailNext rather than adding to it; 0 cancels it.
  fail_next_ = n;
  fail_code_ = grpc_status_code;
  fail_details_ = retry_delay ? RetryInfoStatus(grpc_status_code, *retry_delay) : std::string();
}

void OtlpReceiver::KeepRequests(bool keep) {
  MutexLock lock(mu_);
  // Requests kept so far stay; only later ones are affected.
  keep_requests_ = keep;
}

void OtlpReceiver::SetDelay(std::chrono::milliseconds delay) {
  MutexLock lock(mu_);
  delay_ = delay;
}

void OtlpReceiver::OnRequest(std::function<void(const Request&)> callback) {
  MutexLock lock(mu_);
  // A call that has already copied the old callback may still run it after this returns.
  on_request_ = std::move(callback);
}

size_t OtlpReceiver::CallCount() const {
  MutexLock lock(mu_);
  return calls_;
}

std::vector<OtlpReceiver::Request> OtlpReceiver::Requests() const {
  MutexLock lock(mu_);
  return requests_;
}

std::vector<ReceivedPoint> OtlpReceiver::Points() const {
  std::vector<ReceivedPoint> out;
  // Requests() returns a copy, so the flattening runs without holding mu_.
  for (const Request& r : Requests()) {
    std::vector<ReceivedPoint> points = FlattenRequest(r);
    out.insert(out.end(), points.begin(), points.end());
  }
  return out;
}

std::vector<ReceivedPoint> OtlpReceiver::LastPoints() const {
  MutexLock lock(mu_);
  if (requests_.empty()) return {};
  // A request may hold several collections merged (a sender catching up):
  // the newest is the one with the latest time.
  std::vector<ReceivedPoint> points = FlattenRequest(requests_.back());
  uint64_t newest = 0;
  for (const ReceivedPoint& p : points) newest = std::max(newest, p.time_unix_nano);
  // Points timed 10, 10 and 20 leave only the one at 20.
  std::erase_if(points, [&](const ReceivedPoint& p) { return p.time_unix_nano != newest; });
  return points;
}

bool OtlpReceiver::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  return changed_.WaitFor(lock, timeout, [&]() VORLAP_REQUIRES(mu_) { return accepted_ >= n; });
}

void OtlpReceiver::Shutdown() {
  {
    MutexLock lock(mu_);
    // Makes the destructor's call do nothing after an explicit Shutdown.
    if (stopping_) return;
    stopping_ = true;
    changed_.NotifyAll();
  }
  if (server_) {
    // Called without mu_, which calls in progress need in order to finish. They get one second
    // before gRPC cancels them.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
  }
}

}  // namespace vorlap::otel::testing
