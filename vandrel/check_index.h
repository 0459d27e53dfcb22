// CheckIndex: the metrics of one check inside a Store (an implementation
// detail of store.h).
//
// Two views of one set of entries:
//  - a hash index from (kind, name, subtitle) to the entry, looked up with
//    string views, so finding an existing metric allocates nothing;
//  - the order by title text (GetTitle(): the name, or the name, a separator
//    and the subtitle), ascending by bytes and stable (equal titles keep the
//    order they were added in), kept in a balanced tree: O(log n) insertion.
// The flat list handed to whole-list walks is rebuilt from the tree only when
// entries were added since it was last built.
//
// The index keys are views into the metric objects' own, immutable strings,
// which the entries keep alive.
//
// Not thread-safe: the Store's mutexes guard it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vandrel/interfaces.h"

namespace vorlap::vandrel {

class CheckIndex {
 public:
  // How the title text is made: `separator` between name and subtitle;
  // `join_empty` joins an empty subtitle too ("t " for stats, "t" for metrics).
  CheckIndex(char separator, bool join_empty) : ordered_(OrderLess{separator, join_empty}) {}
  CheckIndex(const CheckIndex&) = delete;
  CheckIndex& operator=(const CheckIndex&) = delete;

  struct Entry {
    std::shared_ptr<Identifiable> metric;
    MetricType type;
    std::string_view name;      // views into *metric
    std::string_view subtitle;
    uint64_t seq;  // insertion order within the store, for stability
  };

  // The entry with exactly this kind, name and subtitle, or null.
  const Entry* Find(MetricType type, std::string_view name, std::string_view subtitle) const;

  // Adds `metric` (whose key must not be present); `seq` must grow with every
  // insertion. Returns the new entry.
  const Entry& Insert(std::shared_ptr<Identifiable> metric, uint64_t seq);

  // The metrics in order. The reference stays valid until the next Insert.
  const std::vector<std::shared_ptr<Identifiable>>& List() const;

  // Zero-based position of `entry` in the order (a walk: O(n)).
  std::size_t Position(const Entry& entry) const;

  // Calls f(metric) for each metric in order.
  template <typename F>
  void ForEach(F&& f) const {
    for (const Entry& e : ordered_) f(e.metric);
  }

  std::size_t size() const { return ordered_.size(); }

 private:
  struct OrderLess {
    char separator;
    bool join_empty;
    bool operator()(const Entry& a, const Entry& b) const;
  };
  struct Key {
    MetricType type;
    std::string_view name;
    std::string_view subtitle;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };

  std::set<Entry, OrderLess> ordered_;
  std::unordered_map<Key, const Entry*, KeyHash> index_;
  mutable std::vector<std::shared_ptr<Identifiable>> list_;
  mutable bool list_stale_ = false;
};

}  // namespace vorlap::vandrel
