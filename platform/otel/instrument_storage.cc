/*
 * Turns the points of one instrument into what is exported, in two ways: Collect copies them into
 * a MetricData, while Encode hands views of them to a request encoder. Both read under the
 * instrument's lock, taken from a shared array, and both add nothing for an instrument without
 * points.
 */
#include "platform/otel/instrument_storage.h"

#include <cstddef>
#include <new>

#include "platform/otel/entry_pool.h"

namespace vorlap::otel::internal {

SpinMutex& PointsLock(const void* instrument) {
  static SpinMutex* const locks = new SpinMutex[64];  // never destroyed: used during exit
  // Addresses in one 64-byte block share a lock: 0x1040 >> 6 is 65, and 65 % 64 picks lock 1.
  return locks[(reinterpret_cast<uintptr_t>(instrument) >> 6) % 64];
}

static_assert(sizeof(PointNode) == 24 && alignof(PointNode) <= 8);

void* AllocatePointNode() { return SharedEntryPool<sizeof(PointNode)>().Allocate(); }
void FreePointNode(void* node) { SharedEntryPool<sizeof(PointNode)>().Free(node); }

void InstrumentStorage::Collect(uint64_t now, const Rare* rare, std::vector<MetricData>& out) const {
  SpinLock lock(mu());
  if (points.empty()) return;
  MetricData& m = out.emplace_back();
  m.name = name();
  m.description = rare ? rare->description : std::string(name());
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

void InstrumentStorage::Encode(uint64_t now, const Rare* rare, RequestEncoder& encoder,
                               std::vector<PointView>& scratch) const {
  {
    SpinLock lock(mu());
    if (points.empty()) return;
    // The views point at attributes inside the nodes, so they may be used only while the lock is
    // held.
    scratch.clear();
    points.ForEach([&](const PointNode& p) { scratch.push_back(PointView{&p.attributes, p.bits}); });
    encoder.AddMetric(MetricHeader{name(), rare ? std::string_view(rare->description) : name(),
                                   rare ? std::string_view(rare->unit) : std::string_view(), kind, value_type,
                                   start_time_unix_nano, now},
                      scratch);
  }
  // Comes after the block so that a slow sink does not keep recorders spinning on the lock.
  encoder.Deliver();
}

}  // namespace vorlap::otel::internal
