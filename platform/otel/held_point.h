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

}  // namespace vorlap::otel
