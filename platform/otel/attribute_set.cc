#include "platform/otel/attribute_set.h"

#include <algorithm>
#include <atomic>
#include <functional>

namespace vorlap::otel {

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

uint64_t Fmix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// A set's hash is the sum of one term per key and one per value, each mixed
// with its position, so a set with an open attribute can keep the sum of
// every other term and rehash only its value.
size_t KeyTerm(size_t i, std::string_view key) {
  return Fmix(std::hash<std::string_view>{}(key) ^ (i * 0x9e3779b97f4a7c15ULL));
}
size_t ValueTerm(size_t i, std::string_view value) {
  return Fmix((std::hash<std::string_view>{}(value) + 0x632be59bd9b4e019ULL) ^ (i * 0xd6e8feb86659fd93ULL));
}

}  // namespace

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

  auto rep = std::make_shared<Rep>();
  size_t total = 0;
  for (const Attribute& a : attributes) total += a.key.size() + a.value.size();
  rep->text.reserve(total);
  rep->bounds.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && attributes[order[i + 1]].key == attributes[order[i]].key) continue;
    const Attribute& a = attributes[order[i]];
    rep->text.append(a.key);
    rep->bounds.push_back(static_cast<uint32_t>(rep->text.size()));
    rep->text.append(a.value);
    rep->bounds.push_back(static_cast<uint32_t>(rep->text.size()));
  }
  rep_ = std::move(rep);
  const_cast<Rep&>(*rep_).hash = HashOf(*this);
}

AttributeSet AttributeSet::WithOpenValue(const AttributeSet& base, std::string_view key, std::string_view value) {
  // Only a plain set can be shared as the base.
  if (base.rep_ && base.rep_->base) {
    std::vector<Attribute> all;
    for (size_t i = 0; i < base.size(); ++i) all.push_back(base[i]);
    return WithOpenValue(AttributeSet(std::span<const Attribute>(all)), key, value);
  }
  for (size_t i = 0; i < base.size(); ++i) {
    if (base[i].key != key) continue;
    auto rep = std::make_shared<Rep>();
    rep->text.assign(value);
    rep->base = base.rep_;
    rep->open = static_cast<uint32_t>(i);
    rep->rest_hash = base.rep_->hash - ValueTerm(i, base[i].value);
    AttributeSet s;
    s.rep_ = std::move(rep);
    const_cast<Rep&>(*s.rep_).hash = HashOf(s);
    return s;
  }
  std::vector<Attribute> all;
  for (size_t i = 0; i < base.size(); ++i) all.push_back(base[i]);
  all.push_back({key, value});
  return AttributeSet(std::span<const Attribute>(all));
}

bool AttributeSet::SetOpenValue(std::string_view value) {
  if (!rep_ || !rep_->base) return false;
  // The only reference: nobody else can read the buffer (a copy released on
  // another thread finished its reads before its release, which the fence
  // orders before our writes). The thread sanitizer knows no fences, so its
  // builds always take the copy below.
  if (rep_.use_count() == 1 && !kThreadSanitizer) {
#if !defined(__SANITIZE_THREAD__)
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    Rep& rep = const_cast<Rep&>(*rep_);  // made non-const by WithOpenValue
    rep.text.assign(value);
    rep.hash = HashOf(*this);
    return true;
  }
  auto rep = std::make_shared<Rep>();
  rep->text.assign(value);
  rep->base = rep_->base;
  rep->open = rep_->open;
  rep->rest_hash = rep_->rest_hash;
  rep_ = std::move(rep);
  const_cast<Rep&>(*rep_).hash = HashOf(*this);
  return true;
}

size_t AttributeSet::size() const {
  if (!rep_) return 0;
  return (rep_->base ? rep_->base->bounds.size() : rep_->bounds.size()) / 2;
}

Attribute AttributeSet::PlainAt(const Rep& rep, size_t i) {
  const std::string_view t = rep.text;
  const auto& b = rep.bounds;
  const size_t key_begin = i == 0 ? 0 : b[2 * i - 1];
  const size_t key_end = b[2 * i];
  const size_t value_end = b[2 * i + 1];
  return Attribute{t.substr(key_begin, key_end - key_begin), t.substr(key_end, value_end - key_end)};
}

Attribute AttributeSet::operator[](size_t i) const {
  if (!rep_->base) return PlainAt(*rep_, i);
  Attribute a = PlainAt(*rep_->base, i);
  if (i == rep_->open) a.value = rep_->text;
  return a;
}

size_t AttributeSet::HashOf(const AttributeSet& s) {
  const Rep& rep = *s.rep_;
  if (rep.base) return rep.rest_hash + ValueTerm(rep.open, rep.text);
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

bool operator==(const AttributeSet& a, const AttributeSet& b) {
  if (a.rep_ == b.rep_) return true;
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n == 0) return true;
  if (a.rep_->hash != b.rep_->hash) return false;
  const AttributeSet::Rep& ra = *a.rep_;
  const AttributeSet::Rep& rb = *b.rep_;
  if (!ra.base && !rb.base) return ra.text == rb.text && ra.bounds == rb.bounds;
  if (ra.base && ra.base == rb.base && ra.open == rb.open) return ra.text == rb.text;
  for (size_t i = 0; i < n; ++i) {
    const Attribute x = a[i];
    const Attribute y = b[i];
    if (x.key != y.key || x.value != y.value) return false;
  }
  return true;
}

}  // namespace vorlap::otel
