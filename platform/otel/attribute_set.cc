#include "platform/otel/attribute_set.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "platform/base/hash_mix.h"
#include "platform/otel/entry_pool.h"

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

// An open set's packed fields (OpenRep).
constexpr uint32_t kMaxOpenIndex = 0xFF;  // indices below it can be open
constexpr uint32_t kNoRoom = 0xFF;        // room code: the room is not reused
constexpr uint32_t kLongLength = 0xFFFF;  // length code: the length precedes the text

uint32_t OpenIndex(uint32_t open) { return open & 0xFF; }
uint32_t RoomCode(uint32_t open) { return (open >> 8) & 0xFF; }
// Room code 0: a value of up to kPooledRoom bytes, in an entry of the pool
// of open sets (most values); else (code - 1) * 16 + 24 bytes, allocated.
constexpr size_t kPooledRoom = 16;
size_t RoomBytes(uint32_t code) { return code == 0 ? kPooledRoom : code * 16 + 8; }
uint32_t LengthCode(uint32_t open) { return open >> 16; }

}  // namespace

AttributeSet::PlainRep* AttributeSet::NewPlain(size_t room) {
  room = RoundRoom(sizeof(PlainRep), room);
  PlainRep* rep = new (::operator new(sizeof(PlainRep) + room)) PlainRep;
  rep->capacity = static_cast<uint32_t>(room);
  return rep;
}

AttributeSet::OpenRep* AttributeSet::NewOpen(const PlainRep* base, size_t index, std::string_view value) {
  const bool long_value = value.size() >= kLongLength;
  const bool pooled = value.size() <= kPooledRoom;
  // An allocated room is 8 bytes past a multiple of 16 (RoundRoom), and at
  // least 24 bytes: its code is (room - 8) / 16, never 0.
  const size_t room =
      pooled ? kPooledRoom : RoundRoom(sizeof(OpenRep), value.size() + (long_value ? sizeof(uint64_t) : 0));
  const size_t code = pooled ? 0 : (room - 8) / 16;
  static_assert(alignof(OpenRep) <= 8);
  OpenRep* rep = new (pooled ? internal::SharedEntryPool<sizeof(OpenRep) + kPooledRoom>().Allocate()
                             : ::operator new(sizeof(OpenRep) + room)) OpenRep;
  char* text = reinterpret_cast<char*>(rep + 1);
  if (long_value) {
    const uint64_t length = value.size();
    std::memcpy(text, &length, sizeof(length));
    text += sizeof(length);
  }
  if (!value.empty()) std::memcpy(text, value.data(), value.size());
  rep->open = static_cast<uint32_t>(index) | ((long_value || code >= kNoRoom ? kNoRoom : code) << 8) |
              ((long_value ? kLongLength : static_cast<uint32_t>(value.size())) << 16);
  base->refs.fetch_add(1, std::memory_order_relaxed);
  rep->base = base;
  return rep;
}

void AttributeSet::Unref(const Rep* rep) {
  while (rep != nullptr && rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const Rep* base = nullptr;
    bool pooled = false;
    if (rep->open == kPlain) {
      static_cast<const PlainRep*>(rep)->~PlainRep();
    } else {
      base = static_cast<const OpenRep*>(rep)->base;
      pooled = RoomCode(rep->open) == 0;  // a pool entry (NewOpen)
      static_cast<const OpenRep*>(rep)->~OpenRep();
    }
    if (pooled) {
      internal::SharedEntryPool<sizeof(OpenRep) + kPooledRoom>().Free(const_cast<Rep*>(rep));
    } else {
      ::operator delete(const_cast<Rep*>(rep));
    }
    rep = base;
  }
}

char* AttributeSet::Room(const PlainRep& rep) { return reinterpret_cast<char*>(const_cast<PlainRep*>(&rep) + 1); }

std::string_view AttributeSet::Text(const PlainRep& rep) {
  return {Room(rep) + 2 * rep.count * sizeof(uint32_t), rep.length};
}

std::string_view AttributeSet::OpenText(const OpenRep& rep) {
  const char* text = reinterpret_cast<const char*>(&rep + 1);
  const uint32_t code = LengthCode(rep.open);
  if (code != kLongLength) return {text, code};
  uint64_t length = 0;
  std::memcpy(&length, text, sizeof(length));
  return {text + sizeof(length), length};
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
  PlainRep* rep = NewPlain(2 * count * sizeof(uint32_t) + total);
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
  rep->hash = PlainHash(*this);
}

AttributeSet AttributeSet::WithOpenValue(const AttributeSet& base, std::string_view key, std::string_view value) {
  // Only a plain set can be shared as the base.
  if (base.rep_ && base.rep_->open != kPlain) {
    std::vector<Attribute> all;
    for (size_t i = 0; i < base.size(); ++i) all.push_back(base[i]);
    return WithOpenValue(AttributeSet(std::span<const Attribute>(all)), key, value);
  }
  std::vector<Attribute> all;
  for (size_t i = 0; i < base.size(); ++i) {
    if (base[i].key != key) continue;
    if (i >= kMaxOpenIndex) break;
    AttributeSet s;
    s.rep_ = NewOpen(base.plain(), i, value);
    return s;
  }
  for (size_t i = 0; i < base.size(); ++i) all.push_back(base[i]);
  all.push_back({key, value});  // the last of a repeated key wins
  return AttributeSet(std::span<const Attribute>(all));
}

bool AttributeSet::SetOpenValue(std::string_view value) {
  if (!rep_ || rep_->open == kPlain) return false;
  const uint32_t packed = rep_->open;
  // The only reference: nobody else can read the block (a copy released on
  // another thread finished its reads before its release, which the acquire
  // load orders before our writes).
  if (rep_->refs.load(std::memory_order_acquire) == 1 && RoomCode(packed) != kNoRoom &&
      value.size() <= RoomBytes(RoomCode(packed))) {
    OpenRep& rep = const_cast<OpenRep&>(*open());  // made non-const by NewOpen
    if (!value.empty()) std::memcpy(reinterpret_cast<char*>(&rep + 1), value.data(), value.size());
    rep.open = (packed & 0xFFFF) | (static_cast<uint32_t>(value.size()) << 16);
    return true;
  }
  const OpenRep* rep = NewOpen(open()->base, OpenIndex(packed), value);
  Unref(rep_);
  rep_ = rep;
  return true;
}

size_t AttributeSet::size() const {
  if (!rep_) return 0;
  return rep_->open == kPlain ? plain()->count : open()->base->count;
}

Attribute AttributeSet::PlainAt(const PlainRep& rep, size_t i) {
  const std::string_view t = Text(rep);
  const auto* b = reinterpret_cast<const uint32_t*>(Room(rep));
  const size_t key_begin = i == 0 ? 0 : b[2 * i - 1];
  const size_t key_end = b[2 * i];
  const size_t value_end = b[2 * i + 1];
  return Attribute{t.substr(key_begin, key_end - key_begin), t.substr(key_end, value_end - key_end)};
}

Attribute AttributeSet::operator[](size_t i) const {
  if (rep_->open == kPlain) return PlainAt(*plain(), i);
  Attribute a = PlainAt(*open()->base, i);
  if (i == OpenIndex(rep_->open)) a.value = OpenText(*open());
  return a;
}

size_t AttributeSet::hash() const {
  if (rep_ == nullptr) return 0;
  if (rep_->open == kPlain) return plain()->hash;
  // The base's hash with the open value's term in place of the base's.
  const size_t i = OpenIndex(rep_->open);
  const PlainRep& base = *open()->base;
  return base.hash - ValueTerm(i, PlainAt(base, i).value) + ValueTerm(i, OpenText(*open()));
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
  return OpenText(*open());
}

bool operator==(const AttributeSet& a, const AttributeSet& b) {
  if (a.rep_ == b.rep_) return true;
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n == 0) return true;
  constexpr uint32_t kPlain = AttributeSet::kPlain;
  if (a.rep_->open == kPlain && b.rep_->open == kPlain) {
    const AttributeSet::PlainRep& ra = *a.plain();
    const AttributeSet::PlainRep& rb = *b.plain();
    return ra.hash == rb.hash && AttributeSet::Text(ra) == AttributeSet::Text(rb) &&
           std::memcmp(AttributeSet::Room(ra), AttributeSet::Room(rb), 2 * n * sizeof(uint32_t)) == 0;
  }
  if (a.rep_->open != kPlain && b.rep_->open != kPlain && a.open()->base == b.open()->base &&
      OpenIndex(a.rep_->open) == OpenIndex(b.rep_->open)) {
    return AttributeSet::OpenText(*a.open()) == AttributeSet::OpenText(*b.open());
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
