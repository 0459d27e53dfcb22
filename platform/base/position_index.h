// PositionIndex: an open-addressing hash index of positions into a vector
// the caller owns (elements are found by key without a node or a key copy
// per element).
//
// Each slot holds a position + 1 (0: free). The table has a power-of-two
// number of slots, is at most half full (or three quarters, for an owner
// that looks up rarely, at creation only, and would rather save the memory),
// and probes linearly from the slot the hash's low bits pick; it grows by
// rebuilding at twice the size. The
// index keeps no hashes and no keys: the caller hands in the hash of the key
// it looks for (well mixed, see hash_mix.h), a test of whether the element at
// a position has that key, and, when the index grows, the hash of the element
// at a position. Entries are never removed one by one (Clear drops them all);
// Renumber follows the caller's elements when they move.
//
// Ownership: owns its slots only. Not thread-safe: the owner of the vector
// guards both with one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlap {

class PositionIndex {
 public:
  // What Find returns when no position matches.
  static constexpr uint32_t kNotFound = UINT32_MAX;

  // How full the table may get before it grows.
  enum class Fill { kHalf, kThreeQuarters };

  PositionIndex() = default;
  explicit PositionIndex(Fill fill) : fill_(fill) {}

  // The first position indexed under `hash` for which `same(position)` is
  // true; kNotFound when there is none. `same` is called only for positions
  // whose slot the probe reaches.
  template <typename Same>
  uint32_t Find(uint64_t hash, Same&& same) const {
    if (slots_.empty()) return kNotFound;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
      if (same(slots_[i] - 1)) return slots_[i] - 1;
    }
    return kNotFound;
  }

  // Indexes `position` (below kNotFound) under `hash`. When the index would
  // be fuller than its Fill allows it is rebuilt twice as large first, asking
  // `hash_of(p)` for every position p already indexed. A position indexed
  // twice is found twice; the caller inserts each once.
  template <typename HashOf>
  void Insert(uint64_t hash, uint32_t position, HashOf&& hash_of) {
    const bool full = fill_ == Fill::kHalf ? (size_ + 1) * 2 > slots_.size() : (size_ + 1) * 4 > slots_.size() * 3;
    if (full) {
      std::vector<uint32_t> old(slots_.empty() ? kMinSlots : slots_.size() * 2, 0);
      old.swap(slots_);
      for (const uint32_t slot : old) {
        if (slot != 0) Put(hash_of(slot - 1), slot);
      }
    }
    Put(hash, position + 1);
    ++size_;
  }

  // Replaces every indexed position p with `moved(p)` (the caller reordered
  // its elements; each keeps its hash).
  template <typename Moved>
  void Renumber(Moved&& moved) {
    for (uint32_t& slot : slots_) {
      if (slot != 0) slot = moved(slot - 1) + 1;
    }
  }

  // Forgets every position and releases the slots.
  void Clear() {
    std::vector<uint32_t>().swap(slots_);
    size_ = 0;
  }

  // Positions indexed.
  size_t size() const { return size_; }
  // Slots in use or free (memory: 4 bytes each).
  size_t slot_count() const { return slots_.size(); }

 private:
  static constexpr size_t kMinSlots = 16;

  void Put(uint64_t hash, uint32_t slot) {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  std::vector<uint32_t> slots_;  // position + 1; 0: free
  size_t size_ = 0;
  Fill fill_ = Fill::kHalf;
};

}  // namespace vorlap
