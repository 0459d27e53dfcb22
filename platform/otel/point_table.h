// PointTable: one instrument's data points by attribute set (an
// implementation detail of the meter, meter.h).
//
// A point (PointNode) holds its attributes and its last value (a gauge) or
// sum (a counter), and how many HeldPoints hold it. Most instruments of this
// service have a single point, so one point is kept without a table; from the
// second on, an open-addressing table of node pointers (linear probing, at
// most 3/4 full, backward-shift deletion) finds them. A node never moves
// while it is in the table, so a HeldPoint may keep its address.
//
// Ownership: the table owns its nodes (made in the point pool, given back by
// Erase and by the table's destructor). Not thread-safe: the instrument's lock guards it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>

#include "platform/otel/attribute_set.h"
#include "platform/otel/metric_data.h"

namespace vorlap::otel::internal {

// One data point: its attributes and its last value (a gauge) or sum (a
// counter), as a double or an int64_t by the instrument's value type (both
// zero at first).
struct PointNode {
  AttributeSet attributes;
  uint64_t bits = 0;     // the value
  uint32_t holders = 0;  // HeldPoints on this point
  // Tag(attributes) while the node is in a table's slots. The lone point of
  // a table without slots may hold kNoTag instead (worked out when needed:
  // a lone point re-keyed on every change need not be hashed).
  uint32_t tag = 0;

  double d() const { return std::bit_cast<double>(bits); }
  int64_t i() const { return static_cast<int64_t>(bits); }
  void Set(ValueType type, double d, int64_t i) {
    bits = type == ValueType::kDouble ? std::bit_cast<uint64_t>(d) : static_cast<uint64_t>(i);
  }
};

// The points' memory: 24-byte entries of a pool (entry_pool.h), carved
// from blocks and reused through a free list (a service holds one point per
// metric, made once: no allocator header and no malloc call per point).
// Thread-safe; the blocks are kept for the process's life.
void* AllocatePointNode();
void FreePointNode(void* node);

// A new point (value zero, no holders) and its end.
inline PointNode* NewPointNode(const AttributeSet& attributes) {
  return new (AllocatePointNode()) PointNode{attributes};
}
inline void DeletePointNode(PointNode* n) {
  n->~PointNode();
  FreePointNode(n);
}

class PointTable {
 public:
  PointTable() = default;
  PointTable(const PointTable&) = delete;
  PointTable& operator=(const PointTable&) = delete;
  ~PointTable() {
    ForEach([](PointNode& n) { DeletePointNode(&n); });
    if (tabled()) delete[] slots_;
  }

  static uint32_t Tag(const AttributeSet& attributes) {
    const uint64_t h = attributes.hash();
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  // A tag not worked out yet (a real tag of this value is worked out again
  // each time it is needed, which is only slower).
  static constexpr uint32_t kNoTag = 0;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  PointNode* Find(const AttributeSet& attributes) const { return Find(attributes, Tag(attributes)); }
  // The same with `tag` == Tag(attributes) already computed.
  PointNode* Find(const AttributeSet& attributes, uint32_t tag) const {
    if (!tabled()) {
      return one_ != nullptr && FreshTag(*one_) == tag && one_->attributes == attributes ? one_ : nullptr;
    }
    for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
      PointNode* n = slots_[i];
      if (n == nullptr) return nullptr;
      if (n->tag == tag && n->attributes == attributes) return n;
    }
  }

  // The point of `attributes`, made (value zero, no holders) when absent.
  PointNode& FindOrAdd(const AttributeSet& attributes) {
    const uint32_t tag = Tag(attributes);
    if (PointNode* n = Find(attributes, tag)) return *n;
    PointNode* n = NewPointNode(attributes);
    n->tag = tag;
    Link(n);
    return *n;
  }

  // Changes the open attribute of `n`, a point of this table, to `value`
  // (AttributeSet::SetOpenValue) and keeps it findable under its new
  // attributes. When another point already has them, `n` is deleted and that
  // point returned; else `n`.
  PointNode* Rekey(PointNode* n, std::string_view value) {
    if (!tabled() && one_ == n) {
      // Alone: nothing to compare with and nothing to move.
      (void)n->attributes.SetOpenValue(value);
      n->tag = kNoTag;
      return n;
    }
    Unlink(n);
    (void)n->attributes.SetOpenValue(value);
    return Relink(n);
  }

  // Takes `n` out of the table without deleting it.
  void Unlink(PointNode* n) {
    --size_;
    if (!tabled()) {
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
    if (size_ == 0) {
      // Alone: nothing to compare with, so no tag yet.
      n->tag = kNoTag;
      Link(n);
      return n;
    }
    n->tag = Tag(n->attributes);
    if (PointNode* other = Find(n->attributes, n->tag)) {
      DeletePointNode(n);
      return other;
    }
    Link(n);
    return n;
  }

  void Erase(PointNode* n) {
    Unlink(n);
    DeletePointNode(n);
  }

  template <typename F>
  void ForEach(F&& f) const {
    if (!tabled()) {
      if (one_ != nullptr) f(*one_);
      return;
    }
    for (size_t i = 0; i <= mask_; ++i) {
      if (slots_[i] != nullptr) f(*slots_[i]);
    }
  }

 private:
  void Link(PointNode* n) {
    if (!tabled() && one_ == nullptr) {
      one_ = n;
      ++size_;
      return;
    }
    if (!tabled() || (size_ + 1) * 4 > (mask_ + 1) * 3) Grow();
    Put(n);
    ++size_;
  }
  static uint32_t FreshTag(PointNode& n) {
    if (n.tag == kNoTag) n.tag = Tag(n.attributes);
    return n.tag;
  }
  void Put(PointNode* n) {
    size_t i = FreshTag(*n) & mask_;
    while (slots_[i] != nullptr) i = (i + 1) & mask_;
    slots_[i] = n;
  }
  void Grow() {
    PointNode** old = tabled() ? slots_ : nullptr;
    const size_t old_size = old == nullptr ? 0 : mask_ + 1;
    PointNode* single = old == nullptr ? one_ : nullptr;
    const size_t size = old == nullptr ? 4 : old_size * 2;
    slots_ = new PointNode*[size]();  // in place of one_
    mask_ = size - 1;
    if (single != nullptr) Put(single);
    for (size_t i = 0; i < old_size; ++i) {
      if (old[i] != nullptr) Put(old[i]);
    }
    delete[] old;
  }

  // A table has at least 4 slots, so mask_ is 0 only while there is none.
  bool tabled() const { return mask_ != 0; }

  union {
    PointNode* one_ = nullptr;  // no table yet: the point (or null)
    PointNode** slots_;         // the table, mask_ + 1 slots
  };
  uint32_t size_ = 0;
  uint32_t mask_ = 0;  // 0: no table
};


}  // namespace vorlap::otel::internal
