// CheckIndex: the metrics of one check inside a Store (an implementation
// detail of store.h).
//
// Two views of one set of entries:
//  - an open-addressing hash table from (kind, name, subtitle) to the entry,
//    looked up with string views, so finding an existing metric allocates
//    nothing; a slot holds the full hash, so a probe touches the entry only
//    when the hashes agree;
//  - the order by title text (GetTitle(): the name, or the name, a separator
//    and the subtitle), ascending by bytes and stable (equal titles keep the
//    order they were added in).
//
// Adding a metric is O(1) amortised: it goes to the hash table and to a list
// of pending metrics. The order is brought up to date only when someone reads
// it (a walk, a copy of the list, a position): the pending metrics are sorted
// and merged into the ordered list in one backward pass, O(n + k log k) for k
// new metrics, which is no more than the O(n) of the reading operation itself.
// A scan that adds 100,000 metrics and then walks them thus sorts once,
// instead of moving O(n) elements (or chasing a tree) per insertion. The
// ordered list is the very vector that whole-list walks are handed.
//
// The hash keys are views into the metric objects' own immutable strings,
// which the entries keep alive.
//
// Not thread-safe: the Store's mutexes guard it (reading operations that
// bring the order up to date are const but mutate the cached order).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <deque>
#include <vector>

#include "vandrel/interfaces.h"

namespace vorlap::vandrel {

class CheckIndex {
 public:
  // How the title text is made: `separator` between name and subtitle;
  // `join_empty` joins an empty subtitle too ("t " for stats, "t" for metrics).
  CheckIndex(char separator, bool join_empty) : separator_(separator), join_empty_(join_empty) {}
  CheckIndex(const CheckIndex&) = delete;
  CheckIndex& operator=(const CheckIndex&) = delete;

  struct Entry {
    std::shared_ptr<Identifiable> metric;
    MetricType type;
    std::string_view name;      // views into *metric
    std::string_view subtitle;
    uint64_t seq;  // insertion order, for stability
  };

  // The entry with exactly this kind, name and subtitle, or null.
  const Entry* Find(MetricType type, std::string_view name, std::string_view subtitle) const;

  // Adds `metric`, whose (kind, name, subtitle) must not be present yet.
  const Entry& Insert(std::shared_ptr<Identifiable> metric);

  // The metrics in order. The reference stays valid until the next Insert.
  const std::vector<std::shared_ptr<Identifiable>>& List() const {
    Merge();
    return list_;
  }

  // Zero-based position of `entry` in the order.
  std::size_t Position(const Entry& entry) const;

  // Calls f(metric) for each metric in order. `f` must not Insert.
  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& m : List()) f(m);
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct Bucket {
    uint64_t hash = 0;
    const Entry* entry = nullptr;  // null: empty
  };
  // The sort key of one entry: the first bytes of its title text
  // (big-endian, zero-padded), the text's length and the entry's insertion
  // number, so that comparing two titles of up to kInlineBytes bytes never
  // leaves the key array; longer titles with equal first bytes are compared
  // in full through their entries.
  static constexpr std::size_t kInlineWords = 3;
  static constexpr std::size_t kInlineBytes = 8 * kInlineWords;
  struct SortKey {
    std::array<uint64_t, kInlineWords> prefix;
    uint64_t length;
    uint64_t seq;  // index into entries_
  };
  struct Pending {
    SortKey key;
    std::shared_ptr<Identifiable> metric;
  };

  static uint64_t HashKey(MetricType type, std::string_view name, std::string_view subtitle);
  void Grow();
  SortKey MakeKey(const Entry& e) const;
  bool Less(const SortKey& a, const SortKey& b) const;
  void Merge() const;

  const char separator_;
  const bool join_empty_;
  std::deque<Entry> entries_;   // insertion order; stable addresses
  std::vector<Bucket> table_;   // power-of-two size, at most half full
  mutable std::vector<SortKey> keys_;                        // sorted, one per list_ entry
  mutable std::vector<std::shared_ptr<Identifiable>> list_;  // the metrics in order
  mutable std::vector<Pending> pending_;                     // added since the last Merge
};

}  // namespace vorlap::vandrel
