#include "platform/otel/meter_provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <utility>

#include "platform/base/ascii.h"
#include "platform/base/hash_mix.h"
#include "platform/base/position_index.h"
#include "platform/base/time.h"
#include "platform/otel/periodic_reader.h"

namespace vorlap::otel {

const Error& ErrInvalidInstrumentName = *new Error("invalid instrument name");

namespace {

uint64_t NowUnixNano() {
  Time t = Now();
  return static_cast<uint64_t>(t.sec) * 1'000'000'000ULL + static_cast<uint64_t>(t.nsec);
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

Error InvalidName(std::string_view name, std::string_view why) {
  return Error::Wrap(ErrInvalidInstrumentName, fmt::format("%w {:?}: {}", name, why));
}

// Made while the library's static objects are made, before main.
const uint64_t process_start_unix_nano = NowUnixNano();

}  // namespace

uint64_t ProcessStartUnixNano() {
  // Zero only when asked during static initialisation, before it was set.
  return process_start_unix_nano != 0 ? process_start_unix_nano : NowUnixNano();
}

Error ValidateInstrumentName(std::string_view name) {
  constexpr size_t kMaxLength = 255;
  if (name.empty()) return InvalidName(name, "must not be empty");
  if (name.size() > kMaxLength) return InvalidName(name, "must be at most 255 characters");
  if (!IsAsciiLetter(name[0])) return InvalidName(name, "must start with an ASCII letter");
  for (char c : name) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_' && c != '.' && c != '-' && c != '/') {
      return InvalidName(name, "only ASCII letters, digits, \"_\", \".\", \"-\" and \"/\" are allowed");
    }
  }
  return {};
}

namespace internal {

// One data point: its attributes and its last value (a gauge) or sum (a
// counter), as a double or an int64_t by the instrument's value type (both
// zero at first).
struct PointNode {
  AttributeSet attributes;
  uint64_t bits = 0;     // the value
  uint32_t holders = 0;  // HeldPoints on this point
  uint32_t tag = 0;      // Tag(attributes), fixed while the node is in a table

  double d() const { return std::bit_cast<double>(bits); }
  int64_t i() const { return static_cast<int64_t>(bits); }
  void Set(ValueType type, double d, int64_t i) {
    bits = type == ValueType::kDouble ? std::bit_cast<uint64_t>(d) : static_cast<uint64_t>(i);
  }
};

// An instrument's points by attribute set. Most instruments of this service
// have a single point, so one point is kept without a table; from the second
// on, an open-addressing table of node pointers (linear probing, at most 3/4
// full, backward-shift deletion) finds them. A node never moves while it is
// in the table, so a HeldPoint may keep its address. Not thread-safe (the
// instrument's lock guards it).
class PointTable {
 public:
  PointTable() = default;
  PointTable(const PointTable&) = delete;
  PointTable& operator=(const PointTable&) = delete;
  ~PointTable() {
    ForEach([](PointNode& n) { delete &n; });
    delete[] slots_;
  }

  static uint32_t Tag(const AttributeSet& attributes) {
    const uint64_t h = attributes.hash();
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  PointNode* Find(const AttributeSet& attributes) const {
    const uint32_t tag = Tag(attributes);
    if (slots_ == nullptr) {
      return one_ != nullptr && one_->tag == tag && one_->attributes == attributes ? one_ : nullptr;
    }
    for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
      PointNode* n = slots_[i];
      if (n == nullptr) return nullptr;
      if (n->tag == tag && n->attributes == attributes) return n;
    }
  }

  // The point of `attributes`, made (value zero, no holders) when absent.
  PointNode& FindOrAdd(const AttributeSet& attributes) {
    if (PointNode* n = Find(attributes)) return *n;
    auto* n = new PointNode{attributes};
    n->tag = Tag(attributes);
    Link(n);
    return *n;
  }

  // Takes `n` out of the table without deleting it.
  void Unlink(PointNode* n) {
    --size_;
    if (slots_ == nullptr) {
      one_ = nullptr;
      return;
    }
    size_t i = n->tag & mask_;
    while (slots_[i] != n) i = (i + 1) & mask_;
    // Backward shift: move up every later entry of the run that may sit in
    // the freed slot, so that lookups need no tombstones.
    for (size_t j = (i + 1) & mask_; slots_[j] != nullptr; j = (j + 1) & mask_) {
      const size_t home = slots_[j]->tag & mask_;
      // The entry stays when its home lies cyclically in (i, j].
      const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = nullptr;
  }

  // Puts the unlinked `n` back under its (possibly changed) attributes. When
  // another point already has them, `n` is deleted and that point returned.
  PointNode* Relink(PointNode* n) {
    n->tag = Tag(n->attributes);
    if (PointNode* other = Find(n->attributes)) {
      delete n;
      return other;
    }
    Link(n);
    return n;
  }

  void Erase(PointNode* n) {
    Unlink(n);
    delete n;
  }

  template <typename F>
  void ForEach(F&& f) const {
    if (slots_ == nullptr) {
      if (one_ != nullptr) f(*one_);
      return;
    }
    for (size_t i = 0; i <= mask_; ++i) {
      if (slots_[i] != nullptr) f(*slots_[i]);
    }
  }

 private:
  void Link(PointNode* n) {
    if (slots_ == nullptr && one_ == nullptr) {
      one_ = n;
      ++size_;
      return;
    }
    if (slots_ == nullptr || (size_ + 1) * 4 > (mask_ + 1) * 3) Grow();
    Put(n);
    ++size_;
  }
  void Put(PointNode* n) {
    size_t i = n->tag & mask_;
    while (slots_[i] != nullptr) i = (i + 1) & mask_;
    slots_[i] = n;
  }
  void Grow() {
    PointNode** old = slots_;
    const size_t old_size = old == nullptr ? 0 : mask_ + 1;
    PointNode* single = old == nullptr ? one_ : nullptr;
    const size_t size = old == nullptr ? 4 : old_size * 2;
    slots_ = new PointNode*[size]();
    mask_ = size - 1;
    one_ = nullptr;
    if (single != nullptr) Put(single);
    for (size_t i = 0; i < old_size; ++i) {
      if (old[i] != nullptr) Put(old[i]);
    }
    delete[] old;
  }

  PointNode* one_ = nullptr;     // the point while there is no table
  PointNode** slots_ = nullptr;  // the table, mask_ + 1 slots; null: none yet
  uint32_t size_ = 0;
  uint32_t mask_ = 0;
};

// The locks of the instruments' points: a fixed set shared by hash of the
// instrument's address, so an instrument (a service may have one per metric)
// carries no mutex of its own. Each operation takes one lock only.
std::mutex& PointsLock(const void* instrument) {
  static std::mutex* const locks = new std::mutex[64];  // never destroyed: used during exit
  return locks[(reinterpret_cast<uintptr_t>(instrument) >> 6) % 64];
}

// One instrument's state: descriptor and the last value (a gauge) or the
// sum (a counter) per attribute set.
struct GaugeStorage {
  // What most instruments do not have: kept apart to keep the common ones small.
  struct Rare {
    std::string description;
    std::string unit;
  };
  std::string name;
  std::unique_ptr<Rare> rare;  // null: the description is the name and there is no unit
  ValueType value_type = ValueType::kDouble;
  InstrumentKind kind = InstrumentKind::kGauge;
  uint64_t start_time_unix_nano = 0;

  std::mutex& mu() const { return PointsLock(this); }  // guards points (and the keys HeldPoints reach into)
  PointTable points;

  void Collect(uint64_t now, std::vector<MetricData>& out) {
    std::scoped_lock lock(mu());
    if (points.empty()) return;
    MetricData& m = out.emplace_back();
    m.name = name;
    m.description = rare ? rare->description : name;
    m.unit = rare ? rare->unit : std::string();
    m.kind = kind;
    m.value_type = value_type;
    m.start_time_unix_nano = start_time_unix_nano;
    m.time_unix_nano = now;
    m.points.reserve(points.size());
    points.ForEach([&](const PointNode& p) {
      if (value_type == ValueType::kDouble) {
        m.points.push_back(NumberPoint{p.attributes, p.d(), 0});
      } else {
        m.points.push_back(NumberPoint{p.attributes, 0, p.i()});
      }
    });
  }
};

// One meter: its scope and its instruments, in creation order.
struct MeterState {
  InstrumentationScope scope;
  std::mutex mu;  // guards gauges and by_key
  std::vector<std::shared_ptr<GaugeStorage>> gauges;
  // Identity of an instrument: its value type and its name in any letter
  // case. The index holds positions in `gauges` (no key copies and no node
  // per instrument: a service may create one instrument per metric).
  struct Key {
    std::string_view name;
    ValueType type;
    InstrumentKind kind;
  };
  static uint64_t Hash(const Key& k) {
    uint64_t h = static_cast<uint64_t>(k.type) * 2 + static_cast<uint64_t>(k.kind) + kHashGolden;
    for (char c : k.name) h = (h ^ static_cast<unsigned char>(AsciiToLower(c))) * 0x100000001b3ULL;
    return Mix64(h);
  }
  static bool Same(const Key& a, const Key& b) {
    if (a.type != b.type || a.kind != b.kind || a.name.size() != b.name.size()) return false;
    for (size_t i = 0; i < a.name.size(); ++i) {
      if (AsciiToLower(a.name[i]) != AsciiToLower(b.name[i])) return false;
    }
    return true;
  }
  static Key Of(const GaugeStorage& g) { return Key{g.name, g.value_type, g.kind}; }
  PositionIndex by_key;  // positions in `gauges`

  Result<std::shared_ptr<GaugeStorage>> GetGauge(std::string_view name, std::string_view description,
                                                 std::string_view unit, ValueType type,
                                                 InstrumentKind kind = InstrumentKind::kGauge) {
    if (Error err = ValidateInstrumentName(name)) return err;
    const Key key{name, type, kind};
    const uint64_t hash = Hash(key);
    std::scoped_lock lock(mu);
    if (const uint32_t found = by_key.Find(hash, [&](uint32_t p) { return Same(key, Of(*gauges[p])); });
        found != PositionIndex::kNotFound) {
      return gauges[found];
    }
    auto g = std::make_shared<GaugeStorage>();
    g->name = std::string(name);
    if (description != name || !unit.empty()) {
      g->rare = std::make_unique<GaugeStorage::Rare>(GaugeStorage::Rare{std::string(description), std::string(unit)});
    }
    g->value_type = type;
    g->kind = kind;
    g->start_time_unix_nano = kind == InstrumentKind::kCounter ? ProcessStartUnixNano() : NowUnixNano();
    by_key.Insert(hash, static_cast<uint32_t>(gauges.size()), [&](uint32_t p) { return Hash(Of(*gauges[p])); });
    gauges.push_back(g);
    return g;
  }

  template <typename T>
  Result<Gauge<T>> MakeGauge(std::string_view name, std::string_view description, std::string_view unit) {
    constexpr ValueType type = std::is_same_v<T, double> ? ValueType::kDouble : ValueType::kInt64;
    auto g = GetGauge(name, description, unit, type);
    if (!g) return g.error();
    return Gauge<T>(std::move(*g));
  }

  Result<Int64Counter> MakeCounter(std::string_view name, std::string_view description, std::string_view unit) {
    auto g = GetGauge(name, description, unit, ValueType::kInt64, InstrumentKind::kCounter);
    if (!g) return g.error();
    return Int64Counter(std::move(*g));
  }

  void Collect(uint64_t now, std::vector<ScopeMetrics>& out) {
    std::vector<std::shared_ptr<GaugeStorage>> snapshot;
    {
      std::scoped_lock lock(mu);
      snapshot = gauges;
    }
    ScopeMetrics sm;
    sm.metrics.reserve(snapshot.size());  // no regrowth: a service may hold one instrument per metric
    for (const auto& g : snapshot) g->Collect(now, sm.metrics);
    if (sm.metrics.empty()) return;
    sm.scope = scope;
    out.push_back(std::move(sm));
  }
};

}  // namespace internal

template <typename T>
void Gauge<T>::Record(T value, const AttributeSet& attributes) const {
  if (!storage_) return;
  std::scoped_lock lock(storage_->mu());
  internal::PointNode& v = storage_->points.FindOrAdd(attributes);
  if constexpr (std::is_same_v<T, double>) {
    v.Set(ValueType::kDouble, value, 0);
  } else {
    v.Set(ValueType::kInt64, 0, value);
  }
}

template <typename T>
bool Gauge<T>::Remove(const AttributeSet& attributes) const {
  if (!storage_) return false;
  std::scoped_lock lock(storage_->mu());
  internal::PointNode* p = storage_->points.Find(attributes);
  if (p == nullptr || p->holders > 0) return false;
  storage_->points.Erase(p);
  return true;
}

template <typename T>
std::string_view Gauge<T>::name() const {
  return storage_ ? std::string_view(storage_->name) : std::string_view();
}

template class Gauge<double>;
template class Gauge<int64_t>;

void Int64Counter::Add(int64_t value, const AttributeSet& attributes) const {
  if (!storage_ || value < 0) return;
  std::scoped_lock lock(storage_->mu());
  internal::PointNode& p = storage_->points.FindOrAdd(attributes);
  p.Set(ValueType::kInt64, 0, p.i() + value);
}

std::string_view Int64Counter::name() const { return storage_ ? std::string_view(storage_->name) : std::string_view(); }

HeldPoint::HeldPoint(HeldPoint&& other) noexcept
    : storage_(std::move(other.storage_)), point_(std::exchange(other.point_, nullptr)) {}

HeldPoint& HeldPoint::operator=(HeldPoint&& other) noexcept {
  if (this != &other) {
    Release();
    storage_ = std::move(other.storage_);
    point_ = std::exchange(other.point_, nullptr);
  }
  return *this;
}

void HeldPoint::Bind(const Float64Gauge& gauge, const AttributeSet& attributes, double value) {
  BindStorage(gauge.storage_, attributes, value, 0);
}

void HeldPoint::Bind(const Int64Gauge& gauge, const AttributeSet& attributes, int64_t value) {
  BindStorage(gauge.storage_, attributes, 0, value);
}

void HeldPoint::BindStorage(const std::shared_ptr<internal::GaugeStorage>& storage, const AttributeSet& attributes,
                            double d, int64_t i) {
  Release();
  if (!storage) return;
  storage_ = storage;
  std::scoped_lock lock(storage_->mu());
  internal::PointNode& node = storage_->points.FindOrAdd(attributes);
  ++node.holders;
  node.Set(storage_->value_type, d, i);
  point_ = &node;
}

void HeldPoint::Record(double value) { Update(nullptr, value, 0); }
void HeldPoint::Record(int64_t value) { Update(nullptr, 0, value); }
void HeldPoint::Move(std::string_view open_value, double value) { Update(&open_value, value, 0); }
void HeldPoint::Move(std::string_view open_value, int64_t value) { Update(&open_value, 0, value); }

void HeldPoint::Update(const std::string_view* open_value, double d, int64_t i) {
  if (point_ == nullptr) return;
  auto& points = storage_->points;
  std::scoped_lock lock(storage_->mu());
  if (open_value != nullptr) {
    if (point_->holders == 1) {
      // Ours alone: re-key the node itself (no allocation when the new value
      // fits the key's buffer). If another point already has the new
      // attributes, join it and drop ours.
      points.Unlink(point_);
      (void)point_->attributes.SetOpenValue(*open_value);
      internal::PointNode* kept = points.Relink(point_);
      if (kept != point_) ++kept->holders;
      point_ = kept;
    } else {
      // Shared: leave it to the others and take (or make) the new one.
      --point_->holders;
      AttributeSet next = point_->attributes;
      (void)next.SetOpenValue(*open_value);
      internal::PointNode& node = points.FindOrAdd(next);
      ++node.holders;
      point_ = &node;
    }
  }
  point_->Set(storage_->value_type, d, i);
}

void HeldPoint::Release() {
  if (point_ == nullptr) return;
  {
    std::scoped_lock lock(storage_->mu());
    if (--point_->holders == 0) storage_->points.Erase(point_);
  }
  point_ = nullptr;
  storage_.reset();
}

const AttributeSet& HeldPoint::attributes() const {
  static const AttributeSet kEmpty;
  return point_ != nullptr ? point_->attributes : kEmpty;
}

Result<Float64Gauge> Meter::CreateFloat64Gauge(std::string_view name, std::string_view description,
                                               std::string_view unit) const {
  if (!state_) return Float64Gauge();
  return state_->MakeGauge<double>(name, description, unit);
}

Result<Int64Gauge> Meter::CreateInt64Gauge(std::string_view name, std::string_view description,
                                           std::string_view unit) const {
  if (!state_) return Int64Gauge();
  return state_->MakeGauge<int64_t>(name, description, unit);
}

Result<Int64Counter> Meter::CreateInt64Counter(std::string_view name, std::string_view description,
                                               std::string_view unit) const {
  if (!state_) return Int64Counter();
  return state_->MakeCounter(name, description, unit);
}

std::string_view Meter::name() const { return state_ ? std::string_view(state_->scope.name) : std::string_view(); }

namespace {

bool SameScope(const InstrumentationScope& s, std::string_view name, std::string_view version,
               std::string_view schema_url) {
  return s.name == name && s.version == version && s.schema_url == schema_url;
}

std::shared_ptr<internal::MeterState> NewMeterState(std::string_view name, std::string_view version,
                                                    std::string_view schema_url) {
  auto m = std::make_shared<internal::MeterState>();
  m->scope = InstrumentationScope{std::string(name), std::string(version), std::string(schema_url)};
  return m;
}

}  // namespace

MeterProvider::MeterProvider(Resource resource, std::unique_ptr<PeriodicReader> reader)
    : resource_(std::move(resource)), reader_(std::move(reader)) {
  if (reader_) reader_->SetProducer([this] { return Collect(); });
}

MeterProvider::~MeterProvider() {
  if (reader_) (void)reader_->Shutdown();
}

Meter MeterProvider::GetMeter(std::string_view name, std::string_view version, std::string_view schema_url) {
  std::scoped_lock lock(mu_);
  for (const auto& m : meters_) {
    if (SameScope(m->scope, name, version, schema_url)) return Meter(m);
  }
  meters_.push_back(NewMeterState(name, version, schema_url));
  return Meter(meters_.back());
}

void MeterProvider::Adopt(const std::shared_ptr<internal::MeterState>& meter) {
  std::scoped_lock lock(mu_);
  if (std::find(meters_.begin(), meters_.end(), meter) == meters_.end()) meters_.push_back(meter);
}

ResourceMetrics MeterProvider::Collect() const {
  std::vector<std::shared_ptr<internal::MeterState>> meters;
  {
    std::scoped_lock lock(mu_);
    meters = meters_;
  }
  ResourceMetrics rm;
  rm.resource = resource_;
  const uint64_t now = NowUnixNano();
  for (const auto& m : meters) m->Collect(now, rm.scope_metrics);
  return rm;
}

Error MeterProvider::ForceFlush(std::stop_token cancel) {
  if (!reader_) return {};
  return reader_->ForceFlush(std::move(cancel));
}

Error MeterProvider::Shutdown(std::stop_token cancel) {
  if (!reader_) return {};
  return reader_->Shutdown(std::move(cancel));
}

namespace {

// The process-wide provider and the meters handed out through it.
struct Global {
  std::mutex mu;  // guards everything below
  std::vector<std::shared_ptr<internal::MeterState>> meters;
  std::shared_ptr<MeterProvider> provider;
};

Global& TheGlobal() {
  static Global* g = new Global;  // never destroyed: meters may be used during exit
  return *g;
}

}  // namespace

Meter GetMeter(std::string_view name, std::string_view version, std::string_view schema_url) {
  Global& g = TheGlobal();
  std::scoped_lock lock(g.mu);
  std::shared_ptr<internal::MeterState> state;
  for (const auto& m : g.meters) {
    if (SameScope(m->scope, name, version, schema_url)) state = m;
  }
  if (!state) {
    state = NewMeterState(name, version, schema_url);
    g.meters.push_back(state);
  }
  if (g.provider) g.provider->Adopt(state);
  return Meter(state);
}

void SetMeterProvider(std::shared_ptr<MeterProvider> provider) {
  Global& g = TheGlobal();
  std::scoped_lock lock(g.mu);
  g.provider = std::move(provider);
  if (!g.provider) return;
  for (const auto& m : g.meters) g.provider->Adopt(m);
}

std::shared_ptr<MeterProvider> GetMeterProvider() {
  Global& g = TheGlobal();
  std::scoped_lock lock(g.mu);
  return g.provider;
}

}  // namespace vorlap::otel
