// HeldPoint: one holder's data point on a gauge, for a recorder that keeps
// exactly one point per measured thing for the thing's life and moves it
// when the thing's attributes change.
//
// Holders whose attributes are equal share one point, so one data point is
// exported for them; a point disappears when its last holder moves away or is
// released, and stays while any holder is on it. Moving to a new value of the
// open attribute (AttributeSet::WithOpenValue) rewrites the point's key in
// place when no other holder shares the point: in steady state recording
// allocates nothing.
//
// Ownership: a HeldPoint shares ownership of its gauge's state; the point
// itself belongs to the gauge. Move-only. A HeldPoint is used by one thread
// at a time; the gauge behind it is safe to collect from other threads
// meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>

#include "platform/otel/attribute_set.h"
#include "platform/otel/meter.h"

namespace vorlap::otel {

namespace internal {
struct PointNode;
}  // namespace internal

class HeldPoint {
 public:
  HeldPoint() = default;
  ~HeldPoint() { Release(); }
  HeldPoint(HeldPoint&& other) noexcept;
  HeldPoint& operator=(HeldPoint&& other) noexcept;
  HeldPoint(const HeldPoint&) = delete;
  HeldPoint& operator=(const HeldPoint&) = delete;

  // Holds the point of `attributes` on `gauge` (releasing any earlier hold)
  // and records `value` on it. A no-op gauge holds nothing.
  void Bind(const Float64Gauge& gauge, const AttributeSet& attributes, double value);
  void Bind(const Int64Gauge& gauge, const AttributeSet& attributes, int64_t value);

  // Records `value` on the held point (same attributes).
  void Record(double value);
  void Record(int64_t value);

  // Moves the hold to the point whose attributes are the held ones with the
  // open attribute's value set to `open_value`, and records `value` there.
  // The held attributes must have been made by AttributeSet::WithOpenValue.
  void Move(std::string_view open_value, double value);
  void Move(std::string_view open_value, int64_t value);

  // Gives the point up (it disappears if this was its last holder).
  void Release();

  bool held() const { return point_ != nullptr; }
  // The held point's attributes; empty when nothing is held. Valid until the
  // next call on this object.
  const AttributeSet& attributes() const;

 private:
  void BindStorage(const std::shared_ptr<internal::InstrumentStorage>& storage, const AttributeSet& attributes,
                   double d, int64_t i);
  void Update(const std::string_view* open_value, double d, int64_t i);

  std::shared_ptr<internal::InstrumentStorage> storage_;
  internal::PointNode* point_ = nullptr;  // a point of storage_
};

// GaugeRef: a gauge named by one pointer, without a share in its meter, for
// a holder of many PointRefs that keeps the meter alive itself (a meter's
// instruments live as long as the meter). Default: a no-op gauge. Copyable;
// any thread.
template <typename T>
class GaugeRef {
 public:
  GaugeRef() = default;
  explicit GaugeRef(const Gauge<T>& gauge) : storage_(gauge.storage_.get()) {}
  explicit operator bool() const { return storage_ != nullptr; }

 private:
  friend class PointRef;
  internal::InstrumentStorage* storage_ = nullptr;
};

// PointRef: a HeldPoint without a reference of its own to the gauge, for a
// holder that keeps the gauge's meter anyway and holds many points (one
// pointer per point instead of three). Every call names the gauge the point
// was bound on (a no-op gauge holds nothing); the meter must outlive the
// hold, and the holder gives the point up with Release before dropping a
// PointRef that holds one (the destructor cannot: it does not know the
// gauge). Points are shared, moved and dropped exactly as a HeldPoint's are.
// Move-constructible only; one thread at a time, as a HeldPoint.
class PointRef {
 public:
  PointRef() = default;
  PointRef(PointRef&& other) noexcept : point_(other.point_) { other.point_ = nullptr; }
  PointRef& operator=(PointRef&&) = delete;
  PointRef(const PointRef&) = delete;
  PointRef& operator=(const PointRef&) = delete;

  template <typename T>
  void Bind(GaugeRef<T> gauge, const AttributeSet& attributes, T value) {
    Bind(gauge.storage_, attributes, std::is_same_v<T, double> ? double(value) : 0.0,
         std::is_same_v<T, double> ? 0 : int64_t(value));
  }
  template <typename T>
  void Record(GaugeRef<T> gauge, T value) {
    Update(gauge.storage_, nullptr, std::is_same_v<T, double> ? double(value) : 0.0,
           std::is_same_v<T, double> ? 0 : int64_t(value));
  }
  template <typename T>
  void Move(GaugeRef<T> gauge, std::string_view open_value, T value) {
    Update(gauge.storage_, &open_value, std::is_same_v<T, double> ? double(value) : 0.0,
           std::is_same_v<T, double> ? 0 : int64_t(value));
  }
  template <typename T>
  void Release(GaugeRef<T> gauge) {
    Release(gauge.storage_);
  }

  bool held() const { return point_ != nullptr; }
  // As HeldPoint::attributes.
  const AttributeSet& attributes() const;
  // A hint that the point is about to be recorded on: starts loading it into
  // the cache (a holder walking many points asks a few ahead). No effect on
  // anything else.
  void Prefetch() const { __builtin_prefetch(point_); }

 private:
  void Bind(internal::InstrumentStorage* storage, const AttributeSet& attributes, double d, int64_t i);
  void Update(internal::InstrumentStorage* storage, const std::string_view* open_value, double d, int64_t i);
  void Release(internal::InstrumentStorage* storage);

  internal::PointNode* point_ = nullptr;  // a point of the gauge's storage
};

}  // namespace vorlap::otel
