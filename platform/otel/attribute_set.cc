#include "platform/otel/attribute_set.h"

#include <algorithm>
#include <atomic>
#include <functional>

namespace vorlap::otel {

namespace {

size_t Mix(size_t h, std::string_view piece) {
  return (h ^ std::hash<std::string_view>{}(piece)) * 0x100000001b3ULL + piece.size();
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
  // orders before our writes).
  if (rep_.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    Rep& rep = const_cast<Rep&>(*rep_);  // made non-const by WithOpenValue
    rep.text.assign(value);
    rep.hash = HashOf(*this);
    return true;
  }
  auto rep = std::make_shared<Rep>();
  rep->text.assign(value);
  rep->base = rep_->base;
  rep->open = rep_->open;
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
  size_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < s.size(); ++i) {
    const Attribute a = s[i];
    h = Mix(Mix(h, a.key), a.value);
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
