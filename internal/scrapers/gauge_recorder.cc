#include "internal/scrapers/gauge_recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "platform/base/hash_mix.h"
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

GaugeRecorder::~GaugeRecorder() {
  for (auto& [store, checks] : records_) {
    for (auto& [check, records] : checks) {
      for (Recorded& r : records) ReleasePoint(r);
    }
  }
  for (Recorded& r : orphans_) ReleasePoint(r);
}

void GaugeRecorder::ReleasePoint(Recorded& r) {
  if (!r.point.held()) return;
  const Slot& slot = slots_[r.slot];
  if (slot.type() == InstrumentType::kFloat64) {
    r.point.Release(slot.f);
  } else {
    r.point.Release(slot.i);
  }
}

void GaugeRecorder::Record(const ScanReport& report, bool every_store) {
  const bool all = every_store || logger::Enabled(logger::Level::kDebug);
  for (const ActiveStore& active : report.stores) {
    if (!active.fresh && !all) continue;
    const vandrel::Store& store = *active.store;
    (void)store.ForAllMetrics([this, &store](const std::string& check, const vandrel::Store::MetricList& metrics) {
      RecordCheck(store, check, metrics);
      return Error();
    });
  }
}

void GaugeRecorder::RecordCheck(const vandrel::Store& store, const std::string& check,
                                const vandrel::Store::MetricList& metrics) {
  Records& records = records_[&store][check];
  uint32_t check_number = kUnresolved;
  for (size_t i = 0; i < metrics.size(); ++i) {
    const vandrel::Identifiable& metric = *metrics[i];
    // The list grew since the last call: realign once, then every record
    // matches its metric.
    if (records.size() != metrics.size() || records[i].metric != &metric) Realign(records, metrics);
    Recorded& r = records[i];
    if (r.slot == kUnresolved) {
      r.slot = SlotFor(check, check_number, metrics[i]);
      if (r.slot != kNoSlot) ++metric_count_;
    }
    if (r.slot == kNoSlot) {
      VLOG_WARN().Msg("metric has no identifiers - skipping");
      continue;
    }
    if (slots_[r.slot].type() == InstrumentType::kNone) continue;
    Record(r, metric);
  }
}

void GaugeRecorder::Realign(Records& records, const vandrel::Store::MetricList& metrics) {
  std::unordered_map<const vandrel::Identifiable*, size_t> old_at;
  old_at.reserve(records.size());
  for (size_t k = 0; k < records.size(); ++k) old_at.emplace(records[k].metric, k);
  std::vector<bool> taken(records.size());
  Records next;
  next.reserve(metrics.size());
  for (const auto& m : metrics) {
    const auto it = old_at.find(m.get());
    if (it != old_at.end() && !taken[it->second]) {
      taken[it->second] = true;
      next.push_back(std::move(records[it->second]));
    } else {
      next.emplace_back().metric = m.get();
      next.back().slot = kUnresolved;
    }
  }
  for (size_t k = 0; k < records.size(); ++k) {
    if (!taken[k] && records[k].slot != kUnresolved && records[k].slot != kNoSlot) {
      orphans_.push_back(std::move(records[k]));
    }
  }
  records.swap(next);
}

uint32_t GaugeRecorder::SlotHash(uint32_t check, std::string_view id) {
  return static_cast<uint32_t>(Mix64(std::hash<std::string_view>{}(id) ^ (uint64_t{check} * kHashGolden)));
}

uint32_t GaugeRecorder::SlotFor(const std::string& check, uint32_t& check_number,
                                const std::shared_ptr<vandrel::Identifiable>& shared) {
  // First sight of this metric object: find or make its slot.
  const vandrel::Identifiable& metric = *shared;
  // A name is the identifier's first entry: only a nameless metric needs the
  // list to tell whether it has none.
  if (metric.GetName().empty() && metric.GetIdentifier().empty()) return kNoSlot;
  if (check_number == kUnresolved) {
    check_number = checks_.try_emplace(check, static_cast<uint32_t>(checks_.size())).first->second;
  }
  const uint32_t c = check_number;
  AssignMetricId(metric, id_);
  const uint32_t h = SlotHash(c, id_);
  const uint32_t found = slot_index_.Find(h, [&](uint32_t k) {
    const Slot& slot = slots_[k];
    if (slot.hash != h || slot.check != c) return false;
    AssignMetricId(*slot.metric, slot_id_);
    return slot_id_ == id_;
  });
  if (found != PositionIndex::kNotFound) return found;
  std::string& name = name_;
  AssignInstrumentName(check, metric, name);
  Slot& slot = slots_.emplace_back();
  MakeInstrument(slot, name, metric.GetMetricType());
  slot.metric = shared;
  slot.hash = h;
  slot.check = c;
  VLOG_DEBUG().Msgf("created metric: {}", name);
  const auto index = static_cast<uint32_t>(slots_.size() - 1);
  slot_index_.Insert(h, index, [this](uint32_t k) { return slots_[k].hash; });
  return index;
}

void GaugeRecorder::MakeInstrument(Slot& slot, const std::string& name, vandrel::MetricType kind) {
  switch (InstrumentTypeOf(kind)) {
    case InstrumentType::kFloat64: {
      Result<otel::Float64Gauge> g = meter_.CreateFloat64Gauge(name, name);
      if (!g) {
        VLOG_WARN().Err(g.error()).Msgf("failed to create gauge(float64) metric {}", name);
        return;
      }
      std::construct_at(&slot.f, *g);
      slot.type_bits = static_cast<uint32_t>(InstrumentType::kFloat64);
      return;
    }
    case InstrumentType::kInt64: {
      Result<otel::Int64Gauge> g = meter_.CreateInt64Gauge(name, name);
      if (!g) {
        VLOG_WARN().Err(g.error()).Msgf("failed to create {}(int64) metric {}", vandrel::String(kind), name);
        return;
      }
      std::construct_at(&slot.i, *g);
      slot.type_bits = static_cast<uint32_t>(InstrumentType::kInt64);
      return;
    }
    case InstrumentType::kNone:
      break;
  }
  VLOG_DEBUG().Msgf("unknown metric type {}", vandrel::String(kind));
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
  bool has_fingerprint = false;
  // The fingerprint recorded last time: same number, same text, same point.
  const ValueFingerprint* previous = r.has_fingerprint && r.point.held() ? &r.fingerprint : nullptr;
  const ValueRead read = ReadExportedValue(metric, previous, fingerprint, has_fingerprint, exported_);
  if (read == ValueRead::kUnset) return;  // never set: nothing to report
  if (read == ValueRead::kChanged) {
    const std::string& text = exported_.text;
    if (!r.point.held()) {
      const otel::AttributeSet& base = *BaseFor(FieldName(metric), metric.GetMetricType());
      const otel::AttributeSet attributes = otel::AttributeSet::WithOpenValue(base, kValueKey, text);
      const Slot& slot = slots_[r.slot];
      if (slot.type() == InstrumentType::kFloat64) {
        r.point.Bind(slot.f, attributes, exported_.float_value);
      } else {
        r.point.Bind(slot.i, attributes, exported_.int_value);
      }
      if (r.point.held()) ++held_metrics_;
    } else {
      // The value text is the open attribute of the point's set.
      const bool same_text = r.point.attributes().OpenValue() == text;
      const Slot& slot = slots_[r.slot];
      if (slot.type() == InstrumentType::kFloat64) {
        same_text ? r.point.Record(slot.f, exported_.float_value) : r.point.Move(slot.f, text, exported_.float_value);
      } else {
        same_text ? r.point.Record(slot.i, exported_.int_value) : r.point.Move(slot.i, text, exported_.int_value);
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
