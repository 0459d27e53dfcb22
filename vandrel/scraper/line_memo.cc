#include "vandrel/scraper/line_memo.h"


namespace vorlap::vandrel::scraper {

namespace {
// Dead bytes tolerated in the head buffer beyond the live ones.
constexpr std::size_t kMinCompactBytes = 4096;
}  // namespace

const LineMemo::Found* LineMemo::Find(std::size_t position, std::string_view line, std::size_t* head_size) const {
  if (position >= entries_.size()) return nullptr;
  const Entry& e = entries_[position];
  if (e.length == 0 || line.size() < e.length) return nullptr;
  if (line.compare(0, e.length, std::string_view(heads_).substr(e.offset, e.length)) != 0) return nullptr;
  *head_size = e.length;
  return &e.found;
}

void LineMemo::Remember(std::size_t position, std::string_view head, Found found) {
  if (head.empty() || head.size() > UINT32_MAX) {
    Forget(position);
    return;
  }
  if (position >= entries_.size()) entries_.resize(position + 1);
  Entry& e = entries_[position];
  if (e.length == 0) {
    ++live_;
  } else {
    live_bytes_ -= e.length;
  }
  if (head.size() <= e.length) {
    // Fits where the old head was.
    heads_.replace(e.offset, head.size(), head);
  } else {
    e.length = 0;  // its old head is dead: not kept by Compact
    if (heads_.size() > 2 * live_bytes_ + kMinCompactBytes) Compact();
    e.offset = static_cast<uint32_t>(heads_.size());
    heads_.append(head);
  }
  e.length = static_cast<uint32_t>(head.size());
  live_bytes_ += e.length;
  e.found = found;
}

void LineMemo::Forget(std::size_t position) {
  if (position >= entries_.size() || entries_[position].length == 0) return;
  Entry& e = entries_[position];
  live_bytes_ -= e.length;
  --live_;
  e = Entry();
}

void LineMemo::Clear() {
  entries_.clear();
  heads_.clear();
  live_bytes_ = 0;
  live_ = 0;
}

void LineMemo::ShrinkToFit() {
  if (heads_.size() > live_bytes_ + live_bytes_ / 2 + kMinCompactBytes) Compact();
  if (heads_.capacity() > heads_.size() + heads_.size() / 4) heads_.shrink_to_fit();
  if (entries_.capacity() > entries_.size() + entries_.size() / 4) entries_.shrink_to_fit();
}

void LineMemo::Compact() {
  std::string packed;
  packed.reserve(live_bytes_);
  for (Entry& e : entries_) {
    if (e.length == 0) continue;
    const uint32_t offset = static_cast<uint32_t>(packed.size());
    packed.append(heads_, e.offset, e.length);
    e.offset = offset;
  }
  heads_.swap(packed);
}

}  // namespace vorlap::vandrel::scraper
