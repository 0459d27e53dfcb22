/*
 * Keeps a holder count on each gauge point, so that holders with equal attributes share one point
 * and the last to leave erases it. HeldPoint and PointRef both go through the same three helpers,
 * which take the storage's lock themselves; the first owns a share of the storage, the second is
 * handed it on each call. Values travel as a double and an integer side by side, the unused one
 * zero, and the storage's value type goes with them to the node. A hold starts with Bind; until
 * then, and after Release, recording and moving do nothing.
 */
#include "platform/otel/held_point.h"

#include <mutex>
#include <utility>

#include "platform/otel/instrument_storage.h"

namespace vorlap::otel {

HeldPoint::HeldPoint(HeldPoint&& other) noexcept
    : storage_(std::move(other.storage_)), point_(std::exchange(other.point_, nullptr)) {}

HeldPoint& HeldPoint::operator=(HeldPoint&& other) noexcept {
  if (this != &other) {
    // The old hold must be given up before its pointer is overwritten, or its count would never
    // reach zero and the point would stay on the gauge.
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

namespace {

// The operations of a hold, shared by HeldPoint and PointRef: each takes the
// point held (or null) and returns the point held afterwards.

internal::PointNode* BindPoint(internal::InstrumentStorage& storage, const AttributeSet& attributes, double d,
                               int64_t i) {
  // One lock spans lookup, count and value, so no other thread taking it finds a new point without
  // its holder or its value.
  SpinLock lock(storage.mu());
  internal::PointNode& node = storage.points.FindOrAdd(attributes);
  ++node.holders;
  node.Set(storage.value_type, d, i);
  return &node;
}

internal::PointNode* UpdatePoint(internal::InstrumentStorage& storage, internal::PointNode* point,
                                 const std::string_view* open_value, double d, int64_t i) {
  auto& points = storage.points;
  SpinLock lock(storage.mu());
  if (open_value != nullptr) {
    if (point->holders == 1) {
      // Ours alone: re-key the node itself (no allocation when the new value
      // fits the key's buffer). If another point already has the new
      // attributes, join it and drop ours.
      internal::PointNode* kept = points.Rekey(point, *open_value);
      if (kept != point) ++kept->holders;
      point = kept;
    } else {
      // Shared: leave it to the others and take (or make) the new one.
      --point->holders;
      // The key is changed on a copy, since the remaining holders still rely on the node's own. If
      // the value is unchanged, the lookup finds the same node and its count goes from 2 to 1 and
      // back to 2.
      AttributeSet next = point->attributes;
      (void)next.SetOpenValue(*open_value);
      internal::PointNode& node = points.FindOrAdd(next);
      ++node.holders;
      point = &node;
    }
  }
  point->Set(storage.value_type, d, i);
  return point;
}

void ReleasePoint(internal::InstrumentStorage& storage, internal::PointNode* point) {
  SpinLock lock(storage.mu());
  if (--point->holders == 0) storage.points.Erase(point);
}

const AttributeSet& EmptySet() {
  static const AttributeSet kEmpty;
  return kEmpty;
}

}  // namespace

void HeldPoint::BindStorage(const std::shared_ptr<internal::InstrumentStorage>& storage, const AttributeSet& attributes,
                            double d, int64_t i) {
  Release();
  if (!storage) return;
  storage_ = storage;
  point_ = BindPoint(*storage_, attributes, d, i);
}

void HeldPoint::Record(double value) { Update(nullptr, value, 0); }
void HeldPoint::Record(int64_t value) { Update(nullptr, 0, value); }
void HeldPoint::Move(std::string_view open_value, double value) { Update(&open_value, value, 0); }
void HeldPoint::Move(std::string_view open_value, int64_t value) { Update(&open_value, 0, value); }

void HeldPoint::Update(const std::string_view* open_value, double d, int64_t i) {
  if (point_ == nullptr) return;
  point_ = UpdatePoint(*storage_, point_, open_value, d, i);
}

// The storage is let go last: the node and the lock that ReleasePoint uses belong to it, and this
// may be its final owner.
void HeldPoint::Release() {
  if (point_ == nullptr) return;
  ReleasePoint(*storage_, point_);
  point_ = nullptr;
  storage_.reset();
}

const AttributeSet& HeldPoint::attributes() const { return point_ != nullptr ? point_->attributes : EmptySet(); }

void PointRef::Bind(internal::InstrumentStorage* storage, const AttributeSet& attributes, double d, int64_t i) {
  Release(storage);
  if (storage == nullptr) return;
  point_ = BindPoint(*storage, attributes, d, i);
}

// The storage must be the one the point was bound on, because its lock and its point table are
// used for this node.
void PointRef::Update(internal::InstrumentStorage* storage, const std::string_view* open_value, double d, int64_t i) {
  if (point_ == nullptr) return;
  point_ = UpdatePoint(*storage, point_, open_value, d, i);
}

void PointRef::Release(internal::InstrumentStorage* storage) {
  if (point_ == nullptr) return;
  ReleasePoint(*storage, point_);
  point_ = nullptr;
}

const AttributeSet& PointRef::attributes() const { return point_ != nullptr ? point_->attributes : EmptySet(); }


}  // namespace vorlap::otel
