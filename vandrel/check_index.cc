#include "vandrel/check_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

namespace vorlap::vandrel {

namespace {

// A title text as up to three pieces (name, separator, subtitle), compared
// byte-wise as if concatenated, without building the text.
class Pieces {
 public:
  Pieces(std::string_view name, const char* sep, std::string_view subtitle, bool join_empty) {
    parts_[count_++] = name;
    if (join_empty || !subtitle.empty()) {
      parts_[count_++] = std::string_view(sep, 1);
      parts_[count_++] = subtitle;
    }
  }

  // <0, 0, >0 like memcmp on the concatenations (bytes as unsigned char).
  static int Compare(Pieces a, Pieces b) {
    while (true) {
      a.SkipEmpty();
      b.SkipEmpty();
      const bool a_done = a.i_ == a.count_;
      const bool b_done = b.i_ == b.count_;
      if (a_done || b_done) return a_done == b_done ? 0 : (a_done ? -1 : 1);
      std::string_view& pa = a.parts_[a.i_];
      std::string_view& pb = b.parts_[b.i_];
      const std::size_t n = std::min(pa.size(), pb.size());
      if (const int c = std::memcmp(pa.data(), pb.data(), n); c != 0) return c;
      pa.remove_prefix(n);
      pb.remove_prefix(n);
    }
  }

 private:
  void SkipEmpty() {
    while (i_ < count_ && parts_[i_].empty()) ++i_;
  }

  std::array<std::string_view, 3> parts_;
  std::size_t count_ = 0;
  std::size_t i_ = 0;
};

}  // namespace

bool CheckIndex::OrderLess::operator()(const Entry& a, const Entry& b) const {
  const int c = Pieces::Compare(Pieces(a.name, &separator, a.subtitle, join_empty),
                                Pieces(b.name, &separator, b.subtitle, join_empty));
  if (c != 0) return c < 0;
  return a.seq < b.seq;
}

std::size_t CheckIndex::KeyHash::operator()(const Key& k) const {
  const std::size_t h1 = std::hash<std::string_view>{}(k.name);
  const std::size_t h2 = std::hash<std::string_view>{}(k.subtitle);
  std::size_t h = h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2));
  return h ^ (static_cast<std::size_t>(k.type) * 0xff51afd7ed558ccdULL);
}

const CheckIndex::Entry* CheckIndex::Find(MetricType type, std::string_view name, std::string_view subtitle) const {
  const auto it = index_.find(Key{type, name, subtitle});
  return it == index_.end() ? nullptr : it->second;
}

const CheckIndex::Entry& CheckIndex::Insert(std::shared_ptr<Identifiable> metric, uint64_t seq) {
  Entry entry{nullptr, metric->GetMetricType(), metric->GetName(), metric->GetSubtitle(), seq};
  entry.metric = std::move(metric);
  const auto it = ordered_.insert(std::move(entry)).first;
  index_.emplace(Key{it->type, it->name, it->subtitle}, &*it);
  list_stale_ = true;
  return *it;
}

const std::vector<std::shared_ptr<Identifiable>>& CheckIndex::List() const {
  if (list_stale_) {
    list_.clear();
    list_.reserve(ordered_.size());
    for (const Entry& e : ordered_) list_.push_back(e.metric);
    list_stale_ = false;
  }
  return list_;
}

std::size_t CheckIndex::Position(const Entry& entry) const {
  std::size_t pos = 0;
  for (const Entry& e : ordered_) {
    if (&e == &entry) return pos;
    ++pos;
  }
  return pos;
}

}  // namespace vorlap::vandrel
