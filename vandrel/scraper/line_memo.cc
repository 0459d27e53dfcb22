#include "vandrel/scraper/line_memo.h"

#include <cstring>
#include <limits>

#include "platform/base/hash_mix.h"

namespace vorlap::vandrel::scraper {

// Eight bytes at a time, each word folded in with a multiply, in two lanes
// (alternate words; the multiplies of the two overlap), the whole finished by
// Mix64: heads are short (tens of bytes) and hashed on every read of their
// line.
uint64_t LineMemo::HeadHash(std::string_view head) {
  constexpr uint64_t kMultiplier = 0xd6e8feb86659fd93ULL;
  const char* p = head.data();
  const size_t n = head.size();
  uint64_t a = n * kHashGolden;
  uint64_t b = ~a;
  auto fold = [](uint64_t& h, uint64_t word) {
    h = (h ^ word) * kMultiplier;
    h ^= h >> 32;
  };
  auto word_at = [p](size_t i) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    return word;
  };
  if (n >= 8) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      fold(a, word_at(i));
      fold(b, word_at(i + 8));
    }
    // The last bytes as whole words, the final one ending at the end
    // (overlapping the word before: the length, folded in first, tells heads
    // of other lengths apart).
    if (n - i > 8) {
      fold(a, word_at(i));
      fold(b, word_at(n - 8));
    } else if (n - i > 0) {
      fold(a, word_at(n - 8));
    }
  } else {
    uint64_t word = 0;
    for (size_t i = 0; i < n; ++i) word |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    fold(a, word);
  }
  return Mix64(a ^ Mix64(b));
}

const LineMemo::Found* LineMemo::Find(std::size_t position, std::string_view line, std::size_t* head_size) const {
  if (position >= entries_.size()) return nullptr;
  const Entry& e = entries_[position];
  if (e.length == 0 || line.size() < e.length) return nullptr;
  if (HeadHash(line.substr(0, e.length)) != e.hash) return nullptr;
  *head_size = e.length;
  found_ = Found{e.metric, static_cast<MetricType>(e.type), static_cast<Unit>(e.unit), static_cast<UnitRate>(e.rate)};
  return &found_;
}

void LineMemo::Remember(std::size_t position, std::string_view head, Found found) {
  // The enums' values fit a byte each (their name tables are short).
  constexpr auto kByte = std::numeric_limits<uint8_t>::max();
  if (head.empty() || head.size() > UINT32_MAX || static_cast<uint64_t>(found.type) > kByte ||
      static_cast<uint64_t>(found.unit) > kByte || static_cast<uint64_t>(found.rate) > kByte) {
    Forget(position);
    return;
  }
  if (position >= entries_.size()) entries_.resize(position + 1);
  Entry& e = entries_[position];
  if (e.length == 0) ++live_;
  e.hash = HeadHash(head);
  e.metric = found.metric;
  e.length = static_cast<uint32_t>(head.size());
  e.type = static_cast<uint8_t>(found.type);
  e.unit = static_cast<uint8_t>(found.unit);
  e.rate = static_cast<uint8_t>(found.rate);
}

void LineMemo::Forget(std::size_t position) {
  if (position >= entries_.size() || entries_[position].length == 0) return;
  --live_;
  entries_[position] = Entry();
}

void LineMemo::Clear() {
  entries_.clear();
  live_ = 0;
}

void LineMemo::ShrinkToFit() {
  if (entries_.capacity() > entries_.size() + entries_.size() / 4) entries_.shrink_to_fit();
}

}  // namespace vorlap::vandrel::scraper
