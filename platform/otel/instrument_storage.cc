#include "platform/otel/instrument_storage.h"

#include <cstddef>
#include <new>

namespace vorlap::otel::internal {

Mutex& PointsLock(const void* instrument) {
  static Mutex* const locks = new Mutex[64];  // never destroyed: used during exit
  return locks[(reinterpret_cast<uintptr_t>(instrument) >> 6) % 64];
}

namespace {

// Entries of one PointNode each, in blocks of 4 KiB less the allocator's
// header; free entries chained through their first bytes.
class PointPool {
 public:
  void* Allocate() {
    MutexLock lock(mu_);
    if (free_ != nullptr) {
      FreeEntry* e = free_;
      free_ = e->next;
      return e;
    }
    if (next_ == end_) {
      auto* block = static_cast<char*>(::operator new(kBlockBytes));
      next_ = block;
      end_ = block + kBlockBytes / sizeof(PointNode) * sizeof(PointNode);
    }
    void* e = next_;
    next_ += sizeof(PointNode);
    return e;
  }
  void Free(void* p) {
    MutexLock lock(mu_);
    auto* e = static_cast<FreeEntry*>(p);
    e->next = free_;
    free_ = e;
  }

 private:
  struct FreeEntry {
    FreeEntry* next;
  };
  static_assert(sizeof(PointNode) >= sizeof(FreeEntry) && alignof(PointNode) <= alignof(std::max_align_t));
  static constexpr size_t kBlockBytes = 4096 - 16;
  Mutex mu_;
  FreeEntry* free_ VORLAP_GUARDED_BY(mu_) = nullptr;
  char* next_ VORLAP_GUARDED_BY(mu_) = nullptr;  // the current block's first unused entry
  char* end_ VORLAP_GUARDED_BY(mu_) = nullptr;
};

PointPool& Pool() {
  static auto* const pool = new PointPool;  // never destroyed: points may go during exit
  return *pool;
}

}  // namespace

void* AllocatePointNode() { return Pool().Allocate(); }
void FreePointNode(void* node) { Pool().Free(node); }

void InstrumentStorage::Collect(uint64_t now, std::vector<MetricData>& out) const {
  MutexLock lock(mu());
  if (points.empty()) return;
  MetricData& m = out.emplace_back();
  m.name = name;
  m.description = rare ? rare->description : std::string(name);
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

void InstrumentStorage::Encode(uint64_t now, RequestEncoder& encoder, std::vector<PointView>& scratch) const {
  {
    MutexLock lock(mu());
    if (points.empty()) return;
    scratch.clear();
    points.ForEach([&](const PointNode& p) { scratch.push_back(PointView{&p.attributes, p.bits}); });
    encoder.AddMetric(MetricHeader{name, rare ? std::string_view(rare->description) : name,
                                   rare ? std::string_view(rare->unit) : std::string_view(), kind, value_type,
                                   start_time_unix_nano, now},
                      scratch);
  }
  encoder.Deliver();
}

}  // namespace vorlap::otel::internal
