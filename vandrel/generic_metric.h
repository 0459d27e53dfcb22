// GenericMetric<T>: the record behind every single-value metric (gauge,
// counter, text, state, point in time), and BuildableMetric<T, Self>, which
// adds the chaining builders to a kind class.
//
// A record has a fixed identity (title, optional subtitle, kind), optional
// unit, rate and threshold that are filled only while unset, an optional
// formatter, and a value with a flag telling whether a value was ever set.
//
// Ownership: records are created by the kind constructors (NewGauge, NewRate,
// ...) and shared (std::shared_ptr) between the store and whoever obtained
// them.
//
// Thread-safety: the value and its flag are guarded by the record's lock, so
// GetValue/SetValue/IsValueSet/MarshalLines may run on any threads. The lock
// is one of a fixed set shared by hash of the record's address (RecordLock),
// so a record (a service may hold 100,000) carries no mutex of its own; it is
// held only around a read or write of the value, never while another record's
// lock is taken. The
// unit, rate, threshold and formatter are written by the builders without a
// lock and read by MarshalLines without one: build a metric on one thread (in
// this service, the scraper's) before sharing it. Identity never changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/spin_mutex.h"
#include "vandrel/enums.h"
#include "vandrel/interfaces.h"
#include "vandrel/time_point.h"

namespace vorlap::vandrel {

// The zero value of each value type: 0.0, 0, "", StateTrue, and the zero
// TimePoint (year 1, no zone). A threshold equal to it counts as unset.
template <typename T>
bool IsZeroValue(const T& v) {
  if constexpr (std::is_same_v<T, TimePoint>) {
    return v.IsZero();
  } else {
    return v == T{};
  }
}

// ErrInvalidTitle when `title`, or a non-empty `subtitle`, fails IsValidName.
Error CheckMetricNames(std::string_view title, std::string_view subtitle);

// The lock of the record at `record` (see the header comment).
SpinMutex& RecordLock(const void* record);

// The formatters of the records that have one, by record address: set,
// read (null when none) and dropped when the record goes. The reference
// stays valid until the record's formatter is set again or the record goes.
void SetFormatterOf(const void* record, std::shared_ptr<const Formatter> f);
const std::shared_ptr<const Formatter>& FormatterOf(const void* record);
void DropFormatterOf(const void* record);

// A record's title and subtitle in one small object: kept inside it when
// they are 16 bytes or fewer together (most names), else in one block of
// their own. 18 bytes of a 24-byte object, where two strings take 64: a record
// keeps its small fields in the last 6 (see GenericMetric).
class MetricNames {
 public:
  MetricNames(std::string_view title, std::string_view subtitle);
  ~MetricNames();
  MetricNames(const MetricNames&) = delete;
  MetricNames& operator=(const MetricNames&) = delete;

  std::string_view title() const {
    return IsInline() ? std::string_view(inline_, title_size_) : std::string_view(heap_.data, heap_.title_size);
  }
  std::string_view subtitle() const {
    return IsInline() ? std::string_view(inline_ + title_size_, subtitle_size_)
                      : std::string_view(heap_.data + heap_.title_size, heap_.subtitle_size);
  }

 private:
  static constexpr size_t kInline = 16;
  static constexpr uint8_t kOnHeap = 0xFF;  // title_size_ of names kept in a block
  struct Heap {
    char* data;  // the title, then the subtitle
    uint32_t title_size;
    uint32_t subtitle_size;
  };
  bool IsInline() const { return title_size_ != kOnHeap; }

  union {
    char inline_[kInline];
    Heap heap_;
  };
  uint8_t title_size_;  // inline sizes (both at most kInline); kOnHeap: see heap_
  uint8_t subtitle_size_;
};

template <typename T>
class GenericMetric : public Metric<T> {
 public:
  GenericMetric(const GenericMetric&) = delete;
  GenericMetric& operator=(const GenericMetric&) = delete;
  ~GenericMetric() override;

  // Identity.
  std::vector<std::string> GetIdentifier() const final;
  MetricType GetMetricType() const final { return static_cast<MetricType>(metric_type_); }
  std::string GetTitle() const final;
  std::string_view GetName() const final { return names_.title(); }
  std::string_view GetSubtitle() const final { return names_.subtitle(); }
  bool IsMulti() const { return !names_.subtitle().empty(); }

  // Builder-set fields (unlocked, see the header comment).
  const T& GetThreshold() const { return threshold_; }
  Unit GetUnit() const { return static_cast<Unit>(unit_); }
  UnitRate GetRate() const { return static_cast<UnitRate>(rate_); }
  const std::shared_ptr<const Formatter>& GetFormatter() const;

  // The value; the zero value of T when none was ever set.
  T GetValue() const final {
    SpinLock lock(mu());
    return value_;
  }
  // Stores `value` and marks the value as set.
  void SetValue(T value) final {
    SpinLock lock(mu());
    value_ = std::move(value);
    value_set_ = true;
  }
  // True once a value was stored; never cleared.
  bool IsValueSet() const {
    SpinLock lock(mu());
    return value_set_;
  }
  // The value and whether it was ever set, read together.
  std::pair<T, bool> GetValueAndSet() const {
    SpinLock lock(mu());
    return {value_, value_set_};
  }

  // One line ("[multi,]kind[:unit[rate]] title[,subtitle] value [threshold]"),
  // or none when no value was ever set.
  std::vector<std::string> MarshalLines() const final;
  // Appends that line (without a line break) to `out`; false, and nothing
  // appended, when no value was ever set.
  bool AppendLine(std::string& out) const;

 protected:
  GenericMetric(std::string_view title, std::string_view subtitle, MetricType metric_type)
      : names_(title, subtitle), metric_type_(static_cast<uint8_t>(metric_type)) {}

  SpinMutex& mu() const { return RecordLock(this); }  // guards value_ and value_set_

  void FillUnit(Unit u) {
    if (GetUnit() == NoUnit) unit_ = static_cast<uint8_t>(u);
  }
  void FillThreshold(const T& t) {
    if (IsZeroValue(threshold_)) threshold_ = t;
  }
  void FillRate(UnitRate r) {
    if (GetRate() == NoRate) rate_ = static_cast<uint8_t>(r);
  }
  void ReplaceFormatter(std::shared_ptr<const Formatter> f);

  // The small fields are kept as bytes (each its own memory location: the
  // builders write unit_ and rate_ without the lock that guards value_set_),
  // in the names' unused tail: a gauge record is 56 bytes.
  [[no_unique_address]] const MetricNames names_;
  const uint8_t metric_type_;
  uint8_t unit_ = static_cast<uint8_t>(NoUnit);
  uint8_t rate_ = static_cast<uint8_t>(NoRate);
  bool value_set_ VORLAP_GUARDED_BY(mu()) = false;
  // A formatter was set: it is kept beside the records (FormatterOf), since
  // almost no record has one.
  bool has_formatter_ = false;
  T threshold_{};
  T value_ VORLAP_GUARDED_BY(mu()){};
};

// The builders of a kind class `Self`; each returns the metric for chaining,
// takes no lock and never fails.
template <typename T, typename Self>
class BuildableMetric : public GenericMetric<T> {
 public:
  // Sets the unit only while it is NoUnit.
  Self& WithUnit(Unit u) {
    this->FillUnit(u);
    return static_cast<Self&>(*this);
  }
  // Sets the threshold only while it is the zero value of T (a NaN threshold
  // counts as set; the zero value can never be set).
  Self& WithThreshold(const T& t) {
    this->FillThreshold(t);
    return static_cast<Self&>(*this);
  }
  // Always replaces the formatter (null: the default).
  Self& WithFormatter(std::shared_ptr<const Formatter> f) {
    this->ReplaceFormatter(std::move(f));
    return static_cast<Self&>(*this);
  }

 protected:
  using GenericMetric<T>::GenericMetric;
};

extern template class GenericMetric<double>;
extern template class GenericMetric<uint64_t>;
extern template class GenericMetric<std::string>;
extern template class GenericMetric<StateValue>;
extern template class GenericMetric<TimePoint>;

}  // namespace vorlap::vandrel
