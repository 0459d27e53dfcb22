#include "platform/otel/otlp_encoding.h"

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "platform/otel/valid_utf8.h"

namespace vorlap::otel {
namespace {

namespace common_pb = opentelemetry::proto::common::v1;
namespace metrics_pb = opentelemetry::proto::metrics::v1;

// Calls `set(pointer, size)` with `text`, made valid UTF-8 if it is not.
template <typename Set>
void SetText(std::string_view text, Set set) {
  if (IsValidUtf8(text)) {
    set(text.data(), text.size());
  } else {
    const std::string valid = ToValidUtf8(text);
    set(valid.data(), valid.size());
  }
}

void EncodeAttributes(const AttributeSet& attributes,
                      google::protobuf::RepeatedPtrField<common_pb::KeyValue>* out) {
  out->Reserve(static_cast<int>(attributes.size()));
  for (size_t i = 0; i < attributes.size(); ++i) {
    const Attribute a = attributes[i];
    common_pb::KeyValue* kv = out->Add();
    SetText(a.key, [kv](const char* p, size_t n) { kv->set_key(p, n); });
    common_pb::AnyValue* v = kv->mutable_value();
    SetText(a.value, [v](const char* p, size_t n) { v->set_string_value(p, n); });
  }
}

void EncodeMetric(const MetricData& m, metrics_pb::Metric* out) {
  SetText(m.name, [out](const char* p, size_t n) { out->set_name(p, n); });
  SetText(m.description, [out](const char* p, size_t n) { out->set_description(p, n); });
  SetText(m.unit, [out](const char* p, size_t n) { out->set_unit(p, n); });
  auto* points = out->mutable_gauge()->mutable_data_points();
  points->Reserve(static_cast<int>(m.points.size()));
  for (const NumberPoint& p : m.points) {
    metrics_pb::NumberDataPoint* dp = points->Add();
    EncodeAttributes(p.attributes, dp->mutable_attributes());
    dp->set_start_time_unix_nano(m.start_time_unix_nano);
    dp->set_time_unix_nano(m.time_unix_nano);
    if (m.value_type == ValueType::kDouble) {
      dp->set_as_double(p.as_double);
    } else {
      dp->set_as_int(p.as_int);
    }
  }
}

}  // namespace

void EncodeExportRequest(const ResourceMetrics& metrics,
                         opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest* request) {
  metrics_pb::ResourceMetrics* rm = request->add_resource_metrics();
  EncodeAttributes(metrics.resource.attributes, rm->mutable_resource()->mutable_attributes());
  SetText(metrics.resource.schema_url, [rm](const char* p, size_t n) { rm->set_schema_url(p, n); });
  for (const ScopeMetrics& sm : metrics.scope_metrics) {
    metrics_pb::ScopeMetrics* out = rm->add_scope_metrics();
    common_pb::InstrumentationScope* scope = out->mutable_scope();
    SetText(sm.scope.name, [scope](const char* p, size_t n) { scope->set_name(p, n); });
    SetText(sm.scope.version, [scope](const char* p, size_t n) { scope->set_version(p, n); });
    SetText(sm.scope.schema_url, [out](const char* p, size_t n) { out->set_schema_url(p, n); });
    out->mutable_metrics()->Reserve(static_cast<int>(sm.metrics.size()));
    for (const MetricData& m : sm.metrics) EncodeMetric(m, out->add_metrics());
  }
}

}  // namespace vorlap::otel
