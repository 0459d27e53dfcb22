// CheckIndex: the metrics of one check inside a Store (an implementation
// detail of store.h).
//
// Two views of one set of metrics:
//  - the order by title text (GetTitle(): the name, or the name, a separator
//    and the subtitle), ascending by bytes and stable (equal titles keep the
//    order they were added in): the very vector that whole-list walks are
//    handed, sized exactly;
//  - an open-addressing index (platform/base/position_index.h) from (kind,
//    name, subtitle) to the metric's place, looked up with string views, so
//    finding an existing metric allocates nothing. A slot is 4 bytes (the
//    place); a probe reads the metric to compare.
//
// Adding a metric is O(1) amortised: it goes to the hash table and to a list
// of pending metrics (place: after the ordered ones). The order is brought up
// to date only when someone reads it (a walk, a copy of the list, a
// position): the pending metrics are sorted and merged with the ordered list
// in one pass, O(n + k log k) for k new metrics, and the table's places are
// renumbered, O(n), which is no more than the O(n) of the reading operation
// itself. A scan that adds 100,000 metrics and then walks them thus
// sorts once, instead of moving O(n) elements (or chasing a tree) per
// insertion.
//
// Per metric this keeps one shared pointer in the order and two to four
// index slots; the kind, name and subtitle are read from the metric object,
// whose identity never changes.
//
// Not thread-safe: the Store's mutexes guard it (reading operations that
// bring the order up to date are const but mutate the cached order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/base/position_index.h"
#include "vandrel/interfaces.h"

namespace vorlap::vandrel {

class CheckIndex {
 public:
  // How the title text is made: `separator` between name and subtitle;
  // `join_empty` joins an empty subtitle too ("t " for stats, "t" for metrics).
  CheckIndex(char separator, bool join_empty) : separator_(separator), join_empty_(join_empty) {}
  CheckIndex(const CheckIndex&) = delete;
  CheckIndex& operator=(const CheckIndex&) = delete;

  // The metric with exactly this kind, name and subtitle, or null. The
  // pointer stays valid until the next Insert or ordered read.
  const std::shared_ptr<Identifiable>* Find(MetricType type, std::string_view name, std::string_view subtitle) const;

  // Adds `metric`, whose (kind, name, subtitle) must not be present yet.
  void Insert(std::shared_ptr<Identifiable> metric);

  // The metrics in order. The reference stays valid until the next Insert.
  const std::vector<std::shared_ptr<Identifiable>>& List() const {
    Merge();
    return list_;
  }

  // Zero-based position in the order of the metric with exactly this kind,
  // name and subtitle; false when there is none.
  bool Position(MetricType type, std::string_view name, std::string_view subtitle, std::size_t* position) const;

  // Calls f(metric) for each metric in order. `f` must not Insert.
  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& m : List()) f(m);
  }

  std::size_t size() const { return list_.size() + pending_.size(); }

 private:
  static constexpr uint32_t kEmpty = PositionIndex::kNotFound;

  static uint64_t HashKey(MetricType type, std::string_view name, std::string_view subtitle);
  const std::shared_ptr<Identifiable>& At(uint32_t place) const {
    return place < list_.size() ? list_[place] : pending_[place - list_.size()];
  }
  uint32_t FindPlace(MetricType type, std::string_view name, std::string_view subtitle) const;
  void Merge() const;

  const char separator_;
  const bool join_empty_;
  // Places: indexes into list_, then into pending_.
  mutable PositionIndex index_;
  mutable std::vector<std::shared_ptr<Identifiable>> list_;  // the metrics in order
  mutable std::vector<std::shared_ptr<Identifiable>> pending_;  // added since the last Merge, in order added
};

}  // namespace vorlap::vandrel
