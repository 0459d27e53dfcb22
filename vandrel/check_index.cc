#include "vandrel/check_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

namespace vorlap::vandrel {

namespace {

// A title text as up to three pieces (name, separator, subtitle), read as if
// concatenated, without building the text.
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

  // The first 8 * N bytes as N big-endian words, zero-padded; the total
  // length. Ordering by the words never contradicts the byte order of the
  // texts, and for texts of at most 8 * N bytes the words and the length
  // together decide it.
  template <std::size_t N>
  std::array<uint64_t, N> Prefix(uint64_t* length) const {
    std::array<uint64_t, N> out{};
    std::size_t taken = 0;
    *length = 0;
    for (std::size_t p = 0; p < count_; ++p) {
      *length += parts_[p].size();
      for (const char c : parts_[p]) {
        if (taken == 8 * N) break;
        out[taken / 8] |= uint64_t{static_cast<unsigned char>(c)} << (8 * (7 - taken % 8));
        ++taken;
      }
    }
    return out;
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

uint64_t CheckIndex::HashKey(MetricType type, std::string_view name, std::string_view subtitle) {
  uint64_t h = std::hash<std::string_view>{}(name);
  h ^= std::hash<std::string_view>{}(subtitle) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<uint64_t>(type) * 0xff51afd7ed558ccdULL;
  // Final mix, so the low bits that pick the bucket depend on every bit.
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

CheckIndex::SortKey CheckIndex::MakeKey(const Entry& e) const {
  SortKey key{};
  key.prefix = Pieces(e.name, &separator_, e.subtitle, join_empty_).Prefix<kInlineWords>(&key.length);
  key.seq = e.seq;
  return key;
}

bool CheckIndex::Less(const SortKey& a, const SortKey& b) const {
  for (std::size_t w = 0; w < kInlineWords; ++w) {
    if (a.prefix[w] != b.prefix[w]) return a.prefix[w] < b.prefix[w];
  }
  if (a.length <= kInlineBytes || b.length <= kInlineBytes) {
    // The inline bytes hold all of the shorter text: the shorter is a prefix
    // of the longer, or both are equal.
    if (a.length != b.length) return a.length < b.length;
  } else {
    const Entry& ea = entries_[a.seq];
    const Entry& eb = entries_[b.seq];
    const int c = Pieces::Compare(Pieces(ea.name, &separator_, ea.subtitle, join_empty_),
                                  Pieces(eb.name, &separator_, eb.subtitle, join_empty_));
    if (c != 0) return c < 0;
  }
  return a.seq < b.seq;
}

const CheckIndex::Entry* CheckIndex::Find(MetricType type, std::string_view name, std::string_view subtitle) const {
  if (table_.empty()) return nullptr;
  const uint64_t h = HashKey(type, name, subtitle);
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Bucket& b = table_[i];
    if (b.entry == nullptr) return nullptr;
    if (b.hash == h && b.entry->type == type && b.entry->name == name && b.entry->subtitle == subtitle) {
      return b.entry;
    }
  }
}

void CheckIndex::Grow() {
  std::vector<Bucket> old = std::move(table_);
  table_.assign(old.empty() ? 16 : old.size() * 2, Bucket{});
  const std::size_t mask = table_.size() - 1;
  for (const Bucket& b : old) {
    if (b.entry == nullptr) continue;
    std::size_t i = b.hash & mask;
    while (table_[i].entry != nullptr) i = (i + 1) & mask;
    table_[i] = b;
  }
}

const CheckIndex::Entry& CheckIndex::Insert(std::shared_ptr<Identifiable> metric) {
  if ((entries_.size() + 1) * 2 > table_.size()) Grow();
  const MetricType type = metric->GetMetricType();
  const std::string_view name = metric->GetName();
  const std::string_view subtitle = metric->GetSubtitle();
  const Entry& e = entries_.emplace_back(Entry{std::move(metric), type, name, subtitle, entries_.size()});
  const uint64_t h = HashKey(type, name, subtitle);
  const std::size_t mask = table_.size() - 1;
  std::size_t i = h & mask;
  while (table_[i].entry != nullptr) i = (i + 1) & mask;
  table_[i] = Bucket{h, &e};
  pending_.push_back(Pending{MakeKey(e), e.metric});
  return e;
}

void CheckIndex::Merge() const {
  if (pending_.empty()) return;
  std::sort(pending_.begin(), pending_.end(), [this](const Pending& a, const Pending& b) { return Less(a.key, b.key); });
  // Merge from the back into the grown arrays; every key is distinct (the
  // insertion number decides ties), so the result is the stable order.
  std::size_t i = keys_.size();
  std::size_t j = pending_.size();
  std::size_t w = i + j;
  keys_.resize(w);
  list_.resize(w);
  while (j > 0) {
    --w;
    if (i > 0 && Less(pending_[j - 1].key, keys_[i - 1])) {
      --i;
      keys_[w] = keys_[i];
      list_[w] = std::move(list_[i]);
    } else {
      --j;
      keys_[w] = pending_[j].key;
      list_[w] = std::move(pending_[j].metric);
    }
  }
  // A first scan queues a whole file at once; do not keep that capacity for
  // the life of the check (in steady state nothing is added).
  std::vector<Pending>().swap(pending_);
}

std::size_t CheckIndex::Position(const Entry& entry) const {
  Merge();
  const SortKey wanted = MakeKey(entry);
  const auto it = std::lower_bound(keys_.begin(), keys_.end(), wanted,
                                   [this](const SortKey& a, const SortKey& b) { return Less(a, b); });
  return static_cast<std::size_t>(it - keys_.begin());
}

}  // namespace vorlap::vandrel
