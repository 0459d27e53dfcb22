#include "platform/otel/attribute_set.h"

#include <algorithm>
#include <functional>

namespace vorlap::otel {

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
  size_t h = std::hash<std::string_view>{}(rep->text);
  for (uint32_t b : rep->bounds) h = (h ^ b) * 0x100000001b3ULL;
  rep->hash = h;
  rep_ = std::move(rep);
}

Attribute AttributeSet::operator[](size_t i) const {
  const std::string& t = rep_->text;
  const auto& b = rep_->bounds;
  const size_t key_begin = i == 0 ? 0 : b[2 * i - 1];
  const size_t key_end = b[2 * i];
  const size_t value_end = b[2 * i + 1];
  return Attribute{std::string_view(t).substr(key_begin, key_end - key_begin),
                   std::string_view(t).substr(key_end, value_end - key_end)};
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
  if (a.size() != b.size()) return false;
  if (a.size() == 0) return true;
  return a.rep_->hash == b.rep_->hash && a.rep_->text == b.rep_->text && a.rep_->bounds == b.rep_->bounds;
}

}  // namespace vorlap::otel
