#include "platform/otel/otlp_grpc_exporter.h"

#include <fmt/format.h>
#include <grpc/byte_buffer.h>
#include <grpc/slice.h>
#include <grpc/support/time.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/otel/error_report.h"
#include "platform/otel/otlp_encoding.h"
#include "platform/otel/otlp_grpc_exporter_tls.h"
#include "platform/otel/otlp_response.h"
#include "platform/otel/resource.h"
#include "platform/otel/sender.h"
#include "platform/otel/zlib_codec.h"

// grpc::ByteBuffer offers no public way to wrap a C core byte buffer, and a
// message already compressed can only be handed to gRPC as one: core's raw
// compressed byte buffer (grpc_raw_compressed_byte_buffer_create), which
// core sends as it is, flagged compressed, under the call's gzip encoding
// (it marks the write GRPC_WRITE_INTERNAL_COMPRESS and skips its own
// compression). The class below is the one grpc::ByteBuffer names as a
// friend for that (<grpcpp/support/byte_buffer.h> declares it for gRPC's own
// tests; no shipped library defines it). Should a gRPC release drop the
// friend, this stops compiling; should core change how it sends such a
// buffer (compressing it again, or flagging it uncompressed), the collector
// cannot read the message, which the exporter's receiver tests of
// precompressed requests catch.
namespace grpc::internal {
class GrpcByteBufferPeer {
 public:
  explicit GrpcByteBufferPeer(ByteBuffer* buffer) : buffer_(buffer) {}
  // The buffer takes ownership of `raw`.
  void Adopt(grpc_byte_buffer* raw) { buffer_->set_buffer(raw); }

 private:
  ByteBuffer* buffer_;
};
}  // namespace grpc::internal

namespace vorlap::otel {
namespace {

constexpr char kExportMethod[] = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

// Whether a failed call may be retried; `throttle` is the collector's own
// requested delay, if any.
bool Retryable(const grpc::Status& status, std::optional<std::chrono::nanoseconds>& throttle) {
  throttle = DecodeRetryDelay(status.error_details());
  switch (status.error_code()) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return throttle.has_value();
    default:
      return false;
  }
}

// The error for a failed call; one a later attempt may overcome (the codes
// retried above, or a call cut short by the caller) is marked retryable, so
// the caller keeps the data rather than dropping it.
// A TLS handshake failure seen during the call adds its reason.
Error StatusError(const grpc::Status& status, bool retryable, const std::optional<std::string>& tls_reason) {
  std::string text =
      fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message());
  if (tls_reason) text += fmt::format(" (TLS handshake failed: {})", *tls_reason);
  return retryable ? Error::WithCause(std::move(text), ErrExportRetryable) : Error(std::move(text));
}

// The first CA bundle of the usual distribution paths; empty when none is
// readable (gRPC then falls back to its own roots).
std::string SystemRootCertificates() {
  for (const char* path :
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!ss.str().empty()) return ss.str();
  }
  return {};
}

// Reports a partial success the collector answered (some points rejected)
// and notes it in `out`.
void ReportPartialSuccess(const grpc::ByteBuffer& response, const OtlpExporterOptions& options,
                          AttemptOutcome& out) {
  std::vector<grpc::Slice> slices;
  if (!response.Dump(&slices).ok()) return;
  std::string bytes;
  for (const grpc::Slice& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  const std::optional<PartialSuccess> ps = DecodePartialSuccess(bytes);
  if (!ps) return;
  if (ps->rejected_data_points > 0 || !ps->error_message.empty()) {
    ReportError(fmt::format("OTLP partial success: {} ({} metric data points rejected)", ps->error_message,
                            ps->rejected_data_points));
    out.result = AttemptResult::kPartial;
    out.rejected_points = ps->rejected_data_points;
    out.partial_message = ps->error_message;
    if (options.on_partial_success) options.on_partial_success(ps->rejected_data_points, ps->error_message);
  }
}

constexpr uint64_t kMessagePrefix = 5;  // gRPC's compressed flag and length

// `bytes` as a message gRPC sends as it is (compressed or not); the bytes
// must outlive the call.
grpc::ByteBuffer PlainMessage(std::string_view bytes) {
  grpc::Slice slice(bytes.data(), bytes.size(), grpc::Slice::STATIC_SLICE);
  return grpc::ByteBuffer(&slice, 1);
}

// A gzip member as a message already compressed with gzip (see
// GrpcByteBufferPeer above); the bytes must outlive the call.
grpc::ByteBuffer GzipMessage(std::string_view member) {
  grpc_slice slice = grpc_slice_from_static_buffer(member.data(), member.size());
  grpc::ByteBuffer message;
  grpc::internal::GrpcByteBufferPeer(&message).Adopt(
      grpc_raw_compressed_byte_buffer_create(&slice, 1, GRPC_COMPRESS_GZIP));
  return message;
}

}  // namespace

struct OtlpGrpcExporter::Impl {
  OtlpExporterOptions options;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
  std::atomic<bool> shut_down{false};
  std::atomic<int64_t> retry_delay_ns{0};  // RetryInfo of the last failed answer
  std::unique_ptr<RequestRetry> retry;

  Error Connect();

  // One Export call with the encoded request (bytes in, bytes out: no
  // message classes); blocks until it completes. The call runs on a
  // completion queue of its own that this thread drains: gRPC's callback API
  // would keep two polling threads alive for the life of the process.
  grpc::Status Call(const grpc::ByteBuffer& request, grpc::ByteBuffer* response, Clocks::MonoTime deadline,
                    const std::stop_token& cancel) {
    grpc::ClientContext ctx;
    // On gRPC's monotonic clock: a step of the wall clock neither stretches
    // nor cuts the call's time.
    const int64_t left =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - SystemClocks().Monotonic()).count());
    ctx.set_deadline(gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(left, GPR_TIMESPAN)));
    for (const auto& [key, value] : options.headers) ctx.AddMetadata(key, value);
    if (options.gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    std::stop_callback on_cancel(cancel, [&ctx] { ctx.TryCancel(); });
    grpc::CompletionQueue cq;
    grpc::Status result;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> call =
        stub->PrepareUnaryCall(&ctx, kExportMethod, request, &cq);
    call->StartCall();
    call->Finish(response, &result, &result);
    // The one event is the call's end (a deadline or TryCancel ends it too).
    void* tag = nullptr;
    bool ok = false;
    if (!cq.Next(&tag, &ok)) result = grpc::Status(grpc::StatusCode::INTERNAL, "completion queue shut down");
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    return result;
  }
};

// Builds the channel and stub from the options (none for an empty target).
Error OtlpGrpcExporter::Impl::Connect() {
  const OtlpExporterOptions& o = options;
  if (!o.target.empty()) {
    try {
      std::shared_ptr<grpc::ChannelCredentials> credentials;
      if (o.insecure) {
        credentials = grpc::InsecureChannelCredentials();
      } else {
        grpc::SslCredentialsOptions ssl;
        ssl.pem_root_certs = o.root_certificates_pem.empty() ? SystemRootCertificates() : o.root_certificates_pem;
        ssl.pem_cert_chain = o.client_certificate_pem;
        ssl.pem_private_key = o.client_key_pem;
        credentials = grpc::SslCredentials(ssl);
      }
      if (!credentials) return Error("otlpmetric: cannot build the transport credentials");
      grpc::ChannelArguments args;
      const int max_backoff_ms = static_cast<int>(std::max<int64_t>(o.max_reconnect_backoff.count(), 100));
      args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, max_backoff_ms);
      args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, std::min(max_backoff_ms, 1000));
      args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, std::min(max_backoff_ms, 1000));
      args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
      // A connection that went silently dead (a lost NAT mapping, a
      // collector host gone) is noticed by its missing ping answer while a
      // request waits on it, and dropped within some 40 s, rather than
      // holding every request until its deadline.
      args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30'000);
      args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10'000);
      args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
      args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
      args.SetUserAgentPrefix(fmt::format("{}/{}", kSdkName, kSdkVersion));
      channel = grpc::CreateCustomChannel(o.target, credentials, args);
      if (!channel) return Error("otlpmetric: cannot create the gRPC channel");
      stub = std::make_unique<grpc::GenericStub>(channel);
    } catch (const std::exception& e) {
      return Error(fmt::format("otlpmetric: cannot create the gRPC channel: {}", e.what()));
    }
  }
  return {};
}

Result<std::unique_ptr<OtlpGrpcExporter>> OtlpGrpcExporter::Create(OtlpExporterOptions options) {
  // gRPC would abort the process at the first export on a header it refuses.
  for (const auto& [key, value] : options.headers) {
    if (Error err = CheckGrpcHeader(key, value)) return err;
  }
  InstallGrpcLog();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->retry = std::make_unique<RequestRetry>(impl->options.retry);
  if (Error err = impl->Connect()) return err;
  return std::unique_ptr<OtlpGrpcExporter>(new OtlpGrpcExporter(std::move(impl)));
}

OtlpGrpcExporter::OtlpGrpcExporter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OtlpGrpcExporter::~OtlpGrpcExporter() = default;

const OtlpExporterOptions& OtlpGrpcExporter::options() const { return impl_->options; }

Error OtlpGrpcExporter::Send(std::string_view request, Clocks::MonoTime deadline, std::stop_token cancel) {
  deadline = std::min(deadline, SystemClocks().Monotonic() + impl_->options.timeout);
  return impl_->retry->Send(*this, request, /*gzip_member=*/false, deadline, std::move(cancel)).error;
}

AttemptOutcome OtlpGrpcExporter::Attempt(std::string_view request, Clocks::MonoTime deadline,
                                         std::stop_token cancel) {
  if (impl_->options.gzip && !request.empty()) {
    // gRPC would compress the request itself, and the wire count would take
    // another pass: compressed once here, at gRPC's level, and sent as it is.
    // Where gzip does not shrink it, it goes as it is (as gRPC would send it).
    Result<std::string> member = GzipMember(request, kZlibDefaultLevel);
    if (member && member->size() < request.size()) {
      return Call(GzipMessage(*member), member->size() + kMessagePrefix, deadline, std::move(cancel));
    }
  }
  return Call(PlainMessage(request), request.size() + kMessagePrefix, deadline, std::move(cancel));
}

AttemptOutcome OtlpGrpcExporter::AttemptGzip(std::string_view member, Clocks::MonoTime deadline,
                                             std::stop_token cancel) {
  if (!impl_->options.gzip) {
    AttemptOutcome out;
    out.result = AttemptResult::kRefused;
    out.error = Error("otlpmetric: a compressed request for an exporter that does not send gzip");
    return out;
  }
  return Call(GzipMessage(member), member.size() + kMessagePrefix, deadline, std::move(cancel));
}

AttemptOutcome OtlpGrpcExporter::Call(const grpc::ByteBuffer& message, uint64_t wire_bytes, Clocks::MonoTime deadline,
                                      std::stop_token cancel) {
  AttemptOutcome out;
  if (impl_->shut_down) {
    out.result = AttemptResult::kRefused;
    out.error = Error("otlpmetric: exporter is shut down");
    return out;
  }
  if (!impl_->stub) {
    out.result = AttemptResult::kRefused;
    out.error = Error("rpc error: code = Unavailable desc = no collector endpoint (empty target)");
    return out;
  }
  deadline = std::min(deadline, SystemClocks().Monotonic() + impl_->options.timeout);
  grpc::ByteBuffer response;
  const uint64_t tls_failures = TlsFailureSequence();
  const grpc::Status status = impl_->Call(message, &response, deadline, cancel);
  if (impl_->options.on_wire_bytes && status.error_code() != grpc::StatusCode::UNAVAILABLE) {
    impl_->options.on_wire_bytes(wire_bytes);
  }
  if (status.ok()) {
    impl_->retry_delay_ns = 0;
    ReportPartialSuccess(response, impl_->options, out);
    return out;
  }
  std::optional<std::chrono::nanoseconds> throttle;
  const bool retryable = Retryable(status, throttle);
  impl_->retry_delay_ns = throttle.value_or(std::chrono::nanoseconds::zero()).count();
  std::optional<std::string> tls_reason;
  if (!impl_->options.insecure) {
    // From gRPC's log, or from the status where gRPC put it there itself.
    tls_reason = TlsFailureSince(tls_failures);
    if (!tls_reason) {
      if (std::string r = TlsReasonOf(status.error_message()); !r.empty()) tls_reason = std::move(r);
    }
  }
  const bool cancelled = cancel.stop_requested();
  out.result = retryable || cancelled ? AttemptResult::kRetryable : AttemptResult::kRefused;
  out.error = StatusError(status, retryable || cancelled, tls_reason);
  if (cancelled) out.error = Error::Wrap(out.error, "export cancelled: %w");
  out.retry_after = throttle;
  // No answer in time (or none wanted any more): the collector may have the
  // request.
  out.timed_out = cancelled || status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
                  status.error_code() == grpc::StatusCode::CANCELLED;
  out.connection_failed = status.error_code() == grpc::StatusCode::UNAVAILABLE;
  return out;
}

void OtlpGrpcExporter::ResetConnection() {
  if (impl_->shut_down || !impl_->channel) return;
  // A fresh channel connects at its first call, whatever state (or stalled
  // reconnect timer) the old one was in.
  (void)impl_->Connect();
}

bool OtlpGrpcExporter::SendsGzip() const { return impl_->options.gzip; }

uint64_t OtlpGrpcExporter::MemberWireBytes(std::string_view member) const { return member.size() + kMessagePrefix; }

uint64_t OtlpGrpcExporter::WireBytes(std::string_view request) const {
  if (!impl_->options.gzip || request.empty()) return request.size() + kMessagePrefix;
  // gRPC's message compression: gzip framing, default level.
  Result<uint64_t> size = ZlibCompressedSize(request, ZlibFormat::kGzip, kZlibDefaultLevel);
  if (!size) return request.size() + kMessagePrefix;
  // gRPC sends a message uncompressed when compression would not shrink it.
  return std::min<uint64_t>(*size, request.size()) + kMessagePrefix;
}

std::chrono::nanoseconds OtlpGrpcExporter::RetryDelay() const {
  return std::chrono::nanoseconds(impl_->retry_delay_ns.load());
}

Error OtlpGrpcExporter::Shutdown(Clocks::MonoTime /*deadline*/) {
  if (impl_->shut_down.exchange(true)) return Error("otlpmetric: exporter is shut down");
  impl_->stub.reset();
  impl_->channel.reset();
  return {};
}

}  // namespace vorlap::otel
