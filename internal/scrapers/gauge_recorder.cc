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
  for (auto& [store, held] : records_) {
    for (auto& [check, records] : held.checks) {
      for (Recorded& r : records) ReleasePoint(r);
    }
  }
  for (Recorded& r : orphans_) ReleasePoint(r);
}

void GaugeRecorder::ReleasePoint(Recorded& r) {
  if (!r.point.held()) return;
  if (r.type() == InstrumentType::kFloat64) {
    r.point.Release(r.f);
  } else {
    r.point.Release(r.i);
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
  StoreRecords& held = records_[&store];
  if (const uint64_t resets = store.ResetCount(); resets != held.resets) {
    for (auto& [name, records] : held.checks) {
      for (Recorded& r : records) {
        if (r.state == State::kResolved) orphans_.push_back(std::move(r));
      }
    }
    held.checks.clear();
    held.resets = resets;
  }
  Records& records = held.checks[check];
  uint32_t check_number = kUnresolved;
  for (size_t i = 0; i < metrics.size(); ++i) {
    const vandrel::Identifiable& metric = *metrics[i];
    // The list grew since the last call: realign once, then every record
    // matches its metric.
    if (records.size() != metrics.size() || records[i].metric != &metric) Realign(records, metrics);
    Recorded& r = records[i];
    if (r.state == State::kUnresolved) Resolve(check, check_number, metric, r);
    if (r.state == State::kSkipped) {
      VLOG_WARN().Msg("metric has no identifiers - skipping");
      continue;
    }
    if (r.type() == InstrumentType::kNone) continue;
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
    }
  }
  for (size_t k = 0; k < records.size(); ++k) {
    if (!taken[k] && records[k].state == State::kResolved) {
      orphans_.push_back(std::move(records[k]));
    }
  }
  records.swap(next);
}

uint64_t GaugeRecorder::SlotHash(uint32_t check, std::string_view id) {
  return Mix64(std::hash<std::string_view>{}(id) ^ (uint64_t{check} * kHashGolden));
}

void GaugeRecorder::Resolve(const std::string& check, uint32_t& check_number, const vandrel::Identifiable& metric,
                            Recorded& r) {
  // A name is the identifier's first entry: only a nameless metric needs the
  // list to tell whether it has none.
  if (metric.GetName().empty() && metric.GetIdentifier().empty()) {
    r.state = State::kSkipped;
    return;
  }
  if (check_number == kUnresolved) {
    check_number = checks_.try_emplace(check, static_cast<uint32_t>(checks_.size())).first->second;
  }
  AssignMetricId(metric, id_);
  const uint64_t h = SlotHash(check_number, id_);
  const bool known =
      slot_index_.Find(h, [&](uint32_t k) { return slots_[k] == h; }) != PositionIndex::kNotFound;
  AssignInstrumentName(check, metric, name_);
  MakeInstrument(r, name_, metric.GetMetricType(), known);
  if (!known) {
    slots_.push_back(h);
    slot_index_.Insert(h, static_cast<uint32_t>(slots_.size() - 1), [this](uint32_t k) { return slots_[k]; });
    VLOG_DEBUG().Msgf("created metric: {}", name_);
  }
  r.state = State::kResolved;
  ++metric_count_;
}

void GaugeRecorder::MakeInstrument(Recorded& r, const std::string& name, vandrel::MetricType kind, bool quiet) {
  switch (InstrumentTypeOf(kind)) {
    case InstrumentType::kFloat64: {
      Result<otel::Float64Gauge> g = meter_.CreateFloat64Gauge(name, name);
      if (!g) {
        if (!quiet) {
          VLOG_WARN().Err(g.error()).Msgf("failed to create gauge(float64) metric {}", name);
        }
        return;
      }
      std::construct_at(&r.f, *g);
      r.type_bits = static_cast<uint8_t>(InstrumentType::kFloat64);
      return;
    }
    case InstrumentType::kInt64: {
      Result<otel::Int64Gauge> g = meter_.CreateInt64Gauge(name, name);
      if (!g) {
        if (!quiet) {
          VLOG_WARN().Err(g.error()).Msgf("failed to create {}(int64) metric {}", vandrel::String(kind), name);
        }
        return;
      }
      std::construct_at(&r.i, *g);
      r.type_bits = static_cast<uint8_t>(InstrumentType::kInt64);
      return;
    }
    case InstrumentType::kNone:
      break;
  }
  if (!quiet) {
    VLOG_DEBUG().Msgf("unknown metric type {}", vandrel::String(kind));
  }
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
      if (r.type() == InstrumentType::kFloat64) {
        r.point.Bind(r.f, attributes, exported_.float_value);
      } else {
        r.point.Bind(r.i, attributes, exported_.int_value);
      }
      if (r.point.held()) ++held_metrics_;
    } else {
      // The value text is the open attribute of the point's set.
      const bool same_text = r.point.attributes().OpenValue() == text;
      if (r.type() == InstrumentType::kFloat64) {
        same_text ? r.point.Record(r.f, exported_.float_value) : r.point.Move(r.f, text, exported_.float_value);
      } else {
        same_text ? r.point.Record(r.i, exported_.int_value) : r.point.Move(r.i, text, exported_.int_value);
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
