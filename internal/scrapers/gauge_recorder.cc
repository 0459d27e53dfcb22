#include "internal/scrapers/gauge_recorder.h"

#include <fmt/format.h>

#include "platform/log/logger.h"

namespace vorlap::internal::scrapers {

namespace {

constexpr std::string_view kValueKey = "overwrite_field_value";

std::string IdentifierList(const vandrel::Identifiable& m) {
  return m.GetSubtitle().empty() ? fmt::format("[{}]", m.GetName())
                                 : fmt::format("[{} {}]", m.GetName(), m.GetSubtitle());
}

}  // namespace

GaugeRecorder::GaugeRecorder(otel::Meter meter, std::string trein)
    : meter_(std::move(meter)), trein_(std::move(trein)) {}

void GaugeRecorder::RecordCheck(const vandrel::Store& store, const std::string& check,
                                const vandrel::Store::MetricList& metrics) {
  Positions& positions = positions_[&store][check];
  if (positions.size() < metrics.size()) positions.resize(metrics.size(), nullptr);
  for (size_t i = 0; i < metrics.size(); ++i) {
    const vandrel::Identifiable& metric = *metrics[i];
    Recorded* r = positions[i];
    if (r == nullptr || r->metric != &metric) {
      r = RecordedFor(check, metric);
      positions[i] = r;
    }
    if (r == nullptr || r->slot->type == InstrumentType::kNone) continue;
    Record(*r, metric);
  }
}

GaugeRecorder::Recorded* GaugeRecorder::RecordedFor(const std::string& check, const vandrel::Identifiable& metric) {
  if (auto it = recorded_.find(&metric); it != recorded_.end()) return &it->second;

  // First sight of this metric object: find or make its slot.
  if (metric.GetIdentifier().empty()) {
    VLOG_WARN().Msg("metric has no identifiers - skipping");
    return nullptr;
  }
  auto& slots = slots_[check];
  const std::string id = MetricId(metric);
  auto slot_it = slots.find(id);
  if (slot_it == slots.end()) {
    const std::string name = InstrumentName(check, metric);
    slot_it = slots.emplace(id, MakeSlot(name, metric.GetMetricType())).first;
    VLOG_DEBUG().Msgf("created metric: {}", name);
  }
  Recorded& r = recorded_[&metric];
  r.metric = &metric;
  r.slot = &slot_it->second;
  return &r;
}

GaugeRecorder::Slot GaugeRecorder::MakeSlot(const std::string& name, vandrel::MetricType kind) {
  Slot slot;
  switch (InstrumentTypeOf(kind)) {
    case InstrumentType::kFloat64: {
      Result<otel::Float64Gauge> g = meter_.CreateFloat64Gauge(name, name);
      if (!g) {
        VLOG_WARN().Err(g.error()).Msgf("failed to create gauge(float64) metric {}", name);
        return slot;
      }
      slot.type = InstrumentType::kFloat64;
      slot.f = *g;
      return slot;
    }
    case InstrumentType::kInt64: {
      Result<otel::Int64Gauge> g = meter_.CreateInt64Gauge(name, name);
      if (!g) {
        VLOG_WARN().Err(g.error()).Msgf("failed to create {}(int64) metric {}", vandrel::String(kind), name);
        return slot;
      }
      slot.type = InstrumentType::kInt64;
      slot.i = *g;
      return slot;
    }
    case InstrumentType::kNone:
      break;
  }
  VLOG_DEBUG().Msgf("unknown metric type {}", vandrel::String(kind));
  return slot;
}

const otel::AttributeSet* GaugeRecorder::BaseFor(std::string_view field_name, vandrel::MetricType kind) {
  const std::string_view kind_name = vandrel::String(kind);
  key_.assign(kind_name);
  key_.push_back('\0');
  key_.append(field_name);
  auto it = bases_.find(key_);
  if (it == bases_.end()) {
    const auto attributes = ExportAttributes(field_name, "", kind_name, trein_);
    it = bases_.emplace(key_, otel::AttributeSet(std::span<const otel::Attribute>(attributes))).first;
  }
  return &it->second;
}

void GaugeRecorder::Record(Recorded& r, const vandrel::Identifiable& metric) {
  ValueFingerprint fingerprint;
  const bool has_fingerprint = GetValueFingerprint(metric, fingerprint);
  // The fingerprint recorded last time: same number, same text, same point.
  const bool unchanged =
      has_fingerprint && r.has_fingerprint && fingerprint == r.fingerprint && r.point.held();
  if (!unchanged) {
    if (!GetExportedValue(metric, exported_)) return;  // never set: nothing to report
    const std::string& text = exported_.text;
    if (!r.point.held()) {
      const otel::AttributeSet& base = *BaseFor(FieldName(metric), metric.GetMetricType());
      const otel::AttributeSet attributes = otel::AttributeSet::WithOpenValue(base, kValueKey, text);
      if (r.slot->type == InstrumentType::kFloat64) {
        r.point.Bind(r.slot->f, attributes, exported_.float_value);
      } else {
        r.point.Bind(r.slot->i, attributes, exported_.int_value);
      }
    } else {
      std::string_view held_text;
      (void)r.point.attributes().Find(kValueKey, &held_text);
      const bool same_text = held_text == text;
      if (r.slot->type == InstrumentType::kFloat64) {
        same_text ? r.point.Record(exported_.float_value) : r.point.Move(text, exported_.float_value);
      } else {
        same_text ? r.point.Record(exported_.int_value) : r.point.Move(text, exported_.int_value);
      }
    }
    r.has_fingerprint = has_fingerprint;
    r.fingerprint = fingerprint;
  }
  if (logger::Enabled(logger::Level::kDebug)) {
    std::string_view held_text;
    (void)r.point.attributes().Find(kValueKey, &held_text);
    VLOG_DEBUG().Msgf("recording {}: {} - {}", vandrel::String(metric.GetMetricType()), IdentifierList(metric),
                      held_text);
  }
}

}  // namespace vorlap::internal::scrapers
