#include "platform/otel/attribute_set.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "platform/base/hash_mix.h"

namespace vorlap::otel {

namespace {

// A set's hash is the sum of one term per key and one per value, each mixed
// with its position, so a set with an open attribute can keep the sum of
// every other term and rehash only its value.
size_t KeyTerm(size_t i, std::string_view key) {
  return Mix64(std::hash<std::string_view>{}(key) ^ (i * kHashGolden));
}
size_t ValueTerm(size_t i, std::string_view value) {
  return Mix64((std::hash<std::string_view>{}(value) + 0x632be59bd9b4e019ULL) ^ (i * 0xd6e8feb86659fd93ULL));
}

// The room to ask for: at least `room` bytes, rounded up so that the block
// fills the allocator's chunk (glibc: multiples of 16 bytes, 8 of them its
// own), which would otherwise be lost, and leaves an open value space to
// change in place.
size_t RoundRoom(size_t header, size_t room) {
  const size_t total = ((header + room + 8 + 15) & ~size_t{15}) - 8;
  return total - header;
}

}  // namespace

AttributeSet::Rep* AttributeSet::NewRep(uint32_t open, size_t room) {
  room = RoundRoom(sizeof(Rep), room);
  Rep* rep = new (::operator new(sizeof(Rep) + room)) Rep;
  rep->open = open;
  rep->capacity = static_cast<uint32_t>(room);
  return rep;
}

void AttributeSet::Unref(const Rep* rep) {
  while (rep != nullptr && rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const Rep* base = rep->open == kPlain ? nullptr : rep->base;
    rep->~Rep();
    ::operator delete(const_cast<Rep*>(rep));
    rep = base;
  }
}

char* AttributeSet::Room(const Rep& rep) { return reinterpret_cast<char*>(const_cast<Rep*>(&rep) + 1); }

std::string_view AttributeSet::Text(const Rep& rep) {
  const size_t skip = rep.open == kPlain ? 2 * rep.count * sizeof(uint32_t) : 0;
  return {Room(rep) + skip, rep.length};
}

AttributeSet::AttributeSet(const AttributeSet& other) noexcept : rep_(other.rep_) {
  if (rep_ != nullptr) rep_->refs.fetch_add(1, std::memory_order_relaxed);
}

AttributeSet& AttributeSet::operator=(const AttributeSet& other) noexcept {
  if (other.rep_ != nullptr) other.rep_->refs.fetch_add(1, std::memory_order_relaxed);
  Unref(rep_);
  rep_ = other.rep_;
  return *this;
}

AttributeSet& AttributeSet::operator=(AttributeSet&& other) noexcept {
  if (this != &other) {
    Unref(rep_);
    rep_ = other.rep_;
    other.rep_ = nullptr;
  }
  return *this;
}

AttributeSet::~AttributeSet() { Unref(rep_); }

AttributeSet::AttributeSet(std::initializer_list<Attribute> attributes)
    : AttributeSet(std::span<const Attribute>(attributes.begin(), attributes.size())) {}

AttributeSet::AttributeSet(std::span<const Attribute> attributes) {
  if (attributes.empty()) return;
  // Sort indices by key (stable, so among equal keys the last given is last),
  // then keep the last of each run of equal keys.
  constexpr size_t kInline = 8;
  uint32_t inline_order[kInline];
  std::vector<uint32_t> heap_order;
  uint32_t* order = inline_order;
  if (attributes.size() > kInline) {
    heap_order.resize(attributes.size());
    order = heap_order.data();
  }
  const size_t n = attributes.size();
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order, order + n, [&](uint32_t a, uint32_t b) { return attributes[a].key < attributes[b].key; });
  auto kept = [&](size_t i) { return i + 1 == n || attributes[order[i + 1]].key != attributes[order[i]].key; };

  size_t count = 0;
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!kept(i)) continue;
    ++count;
    total += attributes[order[i]].key.size() + attributes[order[i]].value.size();
  }
  Rep* rep = NewRep(kPlain, 2 * count * sizeof(uint32_t) + total);
  rep->count = count;
  auto* bounds = reinterpret_cast<uint32_t*>(Room(*rep));
  char* text = Room(*rep) + 2 * count * sizeof(uint32_t);
  uint32_t length = 0;
  size_t b = 0;
  auto append = [&](std::string_view part) {
    if (!part.empty()) std::memcpy(text + length, part.data(), part.size());
    length += static_cast<uint32_t>(part.size());
    bounds[b++] = length;
  };
  for (size_t i = 0; i < n; ++i) {
    if (!kept(i)) continue;
    append(attributes[order[i]].key);
    append(attributes[order[i]].value);
  }
  rep->length = length;
  rep_ = rep;
  rep->hash_or_rest = PlainHash(*this);
}

AttributeSet AttributeSet::WithOpenValue(const AttributeSet& base, std::string_view key, std::string_view value) {
  // Only a plain set can be shared as the base.
  if (base.rep_ && base.rep_->open != kPlain) {
    std::vector<Attribute> all;
    for (size_t i = 0; i < base.size(); ++i) all.push_back(base[i]);
    return WithOpenValue(AttributeSet(std::span<const Attribute>(all)), key, value);
  }
  for (size_t i = 0; i < base.size(); ++i) {
    if (base[i].key != key) continue;
    Rep* rep = NewRep(static_cast<uint32_t>(i), value.size());
    if (!value.empty()) std::memcpy(Room(*rep), value.data(), value.size());
    rep->length = static_cast<uint32_t>(value.size());
    base.rep_->refs.fetch_add(1, std::memory_order_relaxed);
    rep->base = base.rep_;
    rep->hash_or_rest = base.rep_->hash_or_rest - ValueTerm(i, base[i].value);
    AttributeSet s;
    s.rep_ = rep;
    return s;
  }
  std::vector<Attribute> all;
  for (size_t i = 0; i < base.size(); ++i) all.push_back(base[i]);
  all.push_back({key, value});
  return AttributeSet(std::span<const Attribute>(all));
}

bool AttributeSet::SetOpenValue(std::string_view value) {
  if (!rep_ || rep_->open == kPlain) return false;
  // The only reference: nobody else can read the block (a copy released on
  // another thread finished its reads before its release, which the acquire
  // load orders before our writes).
  if (rep_->refs.load(std::memory_order_acquire) == 1 && value.size() <= rep_->capacity) {
    Rep& rep = const_cast<Rep&>(*rep_);  // made non-const by NewRep
    if (!value.empty()) std::memcpy(Room(rep), value.data(), value.size());
    rep.length = static_cast<uint32_t>(value.size());
    return true;
  }
  Rep* rep = NewRep(rep_->open, value.size());
  if (!value.empty()) std::memcpy(Room(*rep), value.data(), value.size());
  rep->length = static_cast<uint32_t>(value.size());
  rep_->base->refs.fetch_add(1, std::memory_order_relaxed);
  rep->base = rep_->base;
  rep->hash_or_rest = rep_->hash_or_rest;
  Unref(rep_);
  rep_ = rep;
  return true;
}

size_t AttributeSet::size() const {
  if (!rep_) return 0;
  return rep_->open == kPlain ? rep_->count : rep_->base->count;
}

Attribute AttributeSet::PlainAt(const Rep& rep, size_t i) {
  const std::string_view t = Text(rep);
  const auto* b = reinterpret_cast<const uint32_t*>(Room(rep));
  const size_t key_begin = i == 0 ? 0 : b[2 * i - 1];
  const size_t key_end = b[2 * i];
  const size_t value_end = b[2 * i + 1];
  return Attribute{t.substr(key_begin, key_end - key_begin), t.substr(key_end, value_end - key_end)};
}

Attribute AttributeSet::operator[](size_t i) const {
  if (rep_->open == kPlain) return PlainAt(*rep_, i);
  Attribute a = PlainAt(*rep_->base, i);
  if (i == rep_->open) a.value = Text(*rep_);
  return a;
}

size_t AttributeSet::hash() const {
  if (rep_ == nullptr) return 0;
  if (rep_->open == kPlain) return rep_->hash_or_rest;
  return rep_->hash_or_rest + ValueTerm(rep_->open, Text(*rep_));
}

size_t AttributeSet::PlainHash(const AttributeSet& s) {
  size_t h = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const Attribute a = s[i];
    h += KeyTerm(i, a.key) + ValueTerm(i, a.value);
  }
  return h;
}

bool AttributeSet::Find(std::string_view key, std::string_view* value) const {
  for (size_t i = 0; i < size(); ++i) {
    Attribute a = (*this)[i];
    if (a.key == key) {
      if (value) *value = a.value;
      return true;
    }
  }
  return false;
}

std::string_view AttributeSet::OpenValue() const {
  if (rep_ == nullptr || rep_->open == kPlain) return {};
  return Text(*rep_);
}

bool operator==(const AttributeSet& a, const AttributeSet& b) {
  if (a.rep_ == b.rep_) return true;
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n == 0) return true;
  const AttributeSet::Rep& ra = *a.rep_;
  const AttributeSet::Rep& rb = *b.rep_;
  if (ra.open == AttributeSet::kPlain && rb.open == AttributeSet::kPlain) {
    return ra.hash_or_rest == rb.hash_or_rest && AttributeSet::Text(ra) == AttributeSet::Text(rb) &&
           std::memcmp(AttributeSet::Room(ra), AttributeSet::Room(rb), 2 * n * sizeof(uint32_t)) == 0;
  }
  if (ra.open != AttributeSet::kPlain && ra.base == rb.base && ra.open == rb.open) {
    return AttributeSet::Text(ra) == AttributeSet::Text(rb);
  }
  if (a.hash() != b.hash()) return false;
  for (size_t i = 0; i < n; ++i) {
    const Attribute x = a[i];
    const Attribute y = b[i];
    if (x.key != y.key || x.value != y.value) return false;
  }
  return true;
}

}  // namespace vorlap::otel
