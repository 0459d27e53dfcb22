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
// How many metrics ahead RecordList starts loading a metric and its point.
constexpr size_t kPrefetchAhead = 4;

std::string IdentifierList(const vandrel::Identifiable& m) {
  return m.GetSubtitle().empty() ? fmt::format("[{}]", m.GetName())
                                 : fmt::format("[{} {}]", m.GetName(), m.GetSubtitle());
}

}  // namespace

GaugeRecorder::GaugeRecorder(otel::Meter meter, std::string trein)
    : meter_(std::move(meter)), trein_(std::move(trein)) {}

GaugeRecorder::~GaugeRecorder() {
  for (auto& [store, of_store] : records_) {
    for (auto& [check, records] : of_store.checks) {
      for (Recorded& r : records.list) ReleasePoint(r);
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
    StoreRecords& of_store = records_[&store];
    size_t place = 0;  // in the walk
    (void)store.ForAllMetrics([&](const std::string& check, const vandrel::Store::MetricList& metrics) {
      // Inside the walk the store cannot be reset (it holds its lock).
      if (place == 0 && of_store.walk_resets != store.ResetCount()) {
        of_store.walk.clear();
        of_store.walk_resets = store.ResetCount();
      }
      Records* records = nullptr;
      if (place < of_store.walk.size() && of_store.walk[place].first == &metrics) {
        records = of_store.walk[place].second;
      } else {
        records = &of_store.checks[check];
        if (place < of_store.walk.size()) {
          of_store.walk[place] = {&metrics, records};
        } else {
          of_store.walk.emplace_back(&metrics, records);
        }
      }
      ++place;
      RecordList(store, check, *records, metrics);
      return Error();
    });
  }
}

void GaugeRecorder::RecordCheck(const vandrel::Store& store, const std::string& check,
                                const vandrel::Store::MetricList& metrics) {
  RecordList(store, check, records_[&store].checks[check], metrics);
}

void GaugeRecorder::RecordList(const vandrel::Store& store, const std::string& check, Records& records,
                               const vandrel::Store::MetricList& metrics) {
  // Until the store is reset its list only grows, keeping the order of what
  // it held: records of the same count are the list's, in order.
  CheckEntry* entry = nullptr;
  if (const uint64_t resets = store.ResetCount(); records.list.size() != metrics.size() || records.resets != resets) {
    entry = &EntryOf(check);
    if (entry->owner == nullptr) entry->owner = &store;
    // Another store with this check: its slots may be made already.
    if (entry->owner != &store && !entry->tracked) Track(check, *entry);
    Realign(check, *entry, records, metrics, resets);
  }
  for (size_t i = 0; i < metrics.size(); ++i) {
    // Metric objects and points lie all over the heap: a few ahead are
    // loaded while this one is recorded.
    if (const size_t ahead = i + kPrefetchAhead; ahead < metrics.size()) {
      __builtin_prefetch(metrics[ahead].get());
      records.list[ahead].point.Prefetch();
    }
    const vandrel::Identifiable& metric = *metrics[i];
    Recorded& r = records.list[i];
    if (r.state() == State::kUnresolved) {
      if (entry == nullptr) entry = &EntryOf(check);
      Resolve(check, *entry, metric, r);
    }
    if (r.state() == State::kSkipped) {
      VLOG_WARN().Msg("metric has no identifiers - skipping");
      continue;
    }
    if (r.type() == InstrumentType::kNone) continue;
    Record(r, metric);
  }
}

GaugeRecorder::CheckEntry& GaugeRecorder::EntryOf(const std::string& check) {
  auto [it, made] = checks_.try_emplace(check);
  if (made) it->second.number = static_cast<uint32_t>(checks_.size() - 1);
  return it->second;
}

void GaugeRecorder::Realign(const std::string& check, CheckEntry& entry, Records& records,
                            const vandrel::Store::MetricList& metrics, uint64_t resets) {
  std::vector<Recorded>& old = records.list;
  std::unordered_map<uint64_t, size_t> old_at;
  old_at.reserve(old.size());
  for (size_t k = 0; k < old.size(); ++k) old_at.emplace(old[k].id(), k);
  std::vector<bool> taken(old.size());
  std::vector<Recorded> next;
  next.reserve(metrics.size());
  for (const auto& m : metrics) {
    AssignMetricId(*m, id_);
    const uint64_t id = SlotHash(entry.number, id_);
    const auto it = old_at.find(id);
    if (it != old_at.end() && !taken[it->second]) {
      taken[it->second] = true;
      next.push_back(std::move(old[it->second]));
      continue;
    }
    // A metric back after it left its list (only a tracked check loses
    // records) takes its record again.
    const auto orphan = entry.tracked ? std::find_if(orphans_.begin(), orphans_.end(),
                                                     [id](const Recorded& r) { return r.id() == id; })
                                      : orphans_.end();
    if (orphan != orphans_.end()) {
      next.push_back(std::move(*orphan));
      if (orphan != orphans_.end() - 1) {
        orphan->~Recorded();
        std::construct_at(&*orphan, std::move(orphans_.back()));
      }
      orphans_.pop_back();
    } else {
      next.emplace_back(id);
    }
  }
  bool lost = false;
  for (size_t k = 0; k < old.size(); ++k) lost = lost || (!taken[k] && old[k].state() == State::kResolved);
  if (lost) {
    // Its slots outlive the records that made them: from now on the check's
    // slots are known by the set.
    if (!entry.tracked) Track(check, entry);
    for (size_t k = 0; k < old.size(); ++k) {
      if (!taken[k] && old[k].state() == State::kResolved) orphans_.push_back(std::move(old[k]));
    }
  }
  old.swap(next);
  records.resets = resets;
}

void GaugeRecorder::Track(const std::string& check, CheckEntry& entry) {
  entry.tracked = true;
  for (const auto& [store, of_store] : records_) {
    const auto it = of_store.checks.find(check);
    if (it == of_store.checks.end()) continue;
    for (const Recorded& r : it->second.list) {
      if (r.state() == State::kResolved && !KnownSlot(r.id())) AddSlot(r.id());
    }
  }
}

bool GaugeRecorder::KnownSlot(uint64_t id) const {
  return slot_index_.Find(id, [&](uint32_t k) { return slots_[k] == id; }) != PositionIndex::kNotFound;
}

void GaugeRecorder::AddSlot(uint64_t id) {
  slots_.push_back(id);
  slot_index_.Insert(id, static_cast<uint32_t>(slots_.size() - 1), [this](uint32_t k) { return slots_[k]; });
}

uint64_t GaugeRecorder::SlotHash(uint32_t check, std::string_view id) {
  return Mix64(std::hash<std::string_view>{}(id) ^ (uint64_t{check} * kHashGolden)) & ~kFlagBits;
}

void GaugeRecorder::Resolve(const std::string& check, const CheckEntry& entry, const vandrel::Identifiable& metric,
                            Recorded& r) {
  // A name is the identifier's first entry: only a nameless metric needs the
  // list to tell whether it has none.
  if (metric.GetName().empty() && metric.GetIdentifier().empty()) {
    r.set_state(State::kSkipped);
    return;
  }
  // An untracked check has no slot of this ID yet: the ID is its record's
  // alone.
  const bool known = entry.tracked && KnownSlot(r.id());
  AssignInstrumentName(check, metric, name_);
  // The kind is kept for recording: a recorded kind fits its bits (its ID,
  // which names the kind, stays the record's).
  r.set_kind(metric.GetMetricType());
  MakeInstrument(r, name_, metric.GetMetricType(), known);
  if (!known) {
    if (entry.tracked) AddSlot(r.id());
    VLOG_DEBUG().Msgf("created metric: {}", name_);
  }
  r.set_state(State::kResolved);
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
      r.set_type(InstrumentType::kFloat64);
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
      r.set_type(InstrumentType::kInt64);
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
  const ValueFingerprint* previous = r.has_fingerprint() && r.point.held() ? &r.fingerprint : nullptr;
  const ValueRead read = ReadExportedValue(metric, r.kind(), previous, fingerprint, has_fingerprint, exported_);
  if (read == ValueRead::kUnset) return;  // never set: nothing to report
  if (read == ValueRead::kChanged) {
    const std::string& text = exported_.text;
    if (!r.point.held()) {
      const otel::AttributeSet& base = *BaseFor(FieldName(metric), r.kind());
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
    r.set_has_fingerprint(has_fingerprint);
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
