#include "vandrel/check_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "platform/base/hash_mix.h"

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
  h ^= std::hash<std::string_view>{}(subtitle) + kHashGolden + (h << 6) + (h >> 2);
  return Mix64(h ^ static_cast<uint64_t>(type) * kHashGolden);
}

uint32_t CheckIndex::FindPlace(MetricType type, std::string_view name, std::string_view subtitle) const {
  return index_.Find(HashKey(type, name, subtitle), [&](uint32_t place) {
    const Identifiable& m = *At(place);
    return m.GetMetricType() == type && m.GetName() == name && m.GetSubtitle() == subtitle;
  });
}

const std::shared_ptr<Identifiable>* CheckIndex::Find(MetricType type, std::string_view name,
                                                      std::string_view subtitle) const {
  const uint32_t place = FindPlace(type, name, subtitle);
  return place == kEmpty ? nullptr : &At(place);
}

void CheckIndex::Insert(std::shared_ptr<Identifiable> metric) {
  index_.Insert(HashKey(metric->GetMetricType(), metric->GetName(), metric->GetSubtitle()),
                static_cast<uint32_t>(size()), [&](uint32_t place) {
                  const Identifiable& m = *At(place);
                  return HashKey(m.GetMetricType(), m.GetName(), m.GetSubtitle());
                });
  pending_.push_back(std::move(metric));
}

namespace {

// The sort key of one title while merging: its first bytes (big-endian,
// zero-padded), its length and its insertion number, so that comparing two
// titles of up to kInlineBytes bytes never leaves the key; longer titles with
// equal first bytes are compared in full.
constexpr std::size_t kInlineWords = 3;
constexpr std::size_t kInlineBytes = 8 * kInlineWords;
struct SortKey {
  std::array<uint64_t, kInlineWords> prefix;
  uint64_t length;
  uint64_t seq;  // insertion number: existing metrics before pending ones
  Pieces pieces;
};

// `separator` must outlive the key.
SortKey MakeKey(const Identifiable& m, const char* separator, bool join_empty, uint64_t seq) {
  SortKey key{{}, 0, seq, Pieces(m.GetName(), separator, m.GetSubtitle(), join_empty)};
  key.prefix = key.pieces.Prefix<kInlineWords>(&key.length);
  return key;
}

bool Less(const SortKey& a, const SortKey& b) {
  for (std::size_t w = 0; w < kInlineWords; ++w) {
    if (a.prefix[w] != b.prefix[w]) return a.prefix[w] < b.prefix[w];
  }
  if (a.length <= kInlineBytes || b.length <= kInlineBytes) {
    // The inline bytes hold all of the shorter text: the shorter is a prefix
    // of the longer, or both are equal.
    if (a.length != b.length) return a.length < b.length;
  } else if (const int c = Pieces::Compare(a.pieces, b.pieces); c != 0) {
    return c < 0;
  }
  return a.seq < b.seq;
}

}  // namespace

void CheckIndex::Merge() const {
  if (pending_.empty()) return;
  std::vector<SortKey> added;
  added.reserve(pending_.size());
  for (std::size_t j = 0; j < pending_.size(); ++j) {
    added.push_back(MakeKey(*pending_[j], &separator_, join_empty_, list_.size() + j));
  }
  std::sort(added.begin(), added.end(), Less);
  // Every key is distinct (the insertion number decides ties, and every
  // ordered metric was added before every pending one), so the result is the
  // stable order.
  std::vector<std::shared_ptr<Identifiable>> merged;
  merged.reserve(size());
  std::vector<uint32_t> moved_to(size());  // old place -> new place
  std::size_t i = 0;
  auto take = [&](std::shared_ptr<Identifiable>& m, std::size_t place) {
    moved_to[place] = static_cast<uint32_t>(merged.size());
    merged.push_back(std::move(m));
  };
  for (const SortKey& next : added) {
    while (i < list_.size() && Less(MakeKey(*list_[i], &separator_, join_empty_, i), next)) {
      take(list_[i], i);
      ++i;
    }
    take(pending_[next.seq - list_.size()], next.seq);
  }
  for (; i < list_.size(); ++i) take(list_[i], i);
  list_.swap(merged);
  // A first scan queues a whole file at once; do not keep that capacity for
  // the life of the check (in steady state nothing is added).
  std::vector<std::shared_ptr<Identifiable>>().swap(pending_);
  index_.Renumber([&](uint32_t place) { return moved_to[place]; });
}

bool CheckIndex::Position(MetricType type, std::string_view name, std::string_view subtitle,
                          std::size_t* position) const {
  Merge();
  const uint32_t place = FindPlace(type, name, subtitle);
  if (place == kEmpty) return false;
  *position = place;
  return true;
}

}  // namespace vorlap::vandrel
