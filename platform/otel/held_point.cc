#include "platform/otel/held_point.h"

#include <mutex>
#include <utility>

#include "platform/otel/instrument_storage.h"

namespace vorlap::otel {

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

void HeldPoint::BindStorage(const std::shared_ptr<internal::InstrumentStorage>& storage, const AttributeSet& attributes,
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
      internal::PointNode* kept = points.Rekey(point_, *open_value);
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


}  // namespace vorlap::otel
