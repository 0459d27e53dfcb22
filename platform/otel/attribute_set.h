// AttributeSet: an immutable set of text attributes (key -> value) that
// identifies one data point of an instrument.
//
// The set is kept sorted by key, so two sets built from the same pairs in any
// order are equal and hash alike; a key given twice keeps its last value.
// Keys and values live in one buffer; the hash is computed once. Copies share
// that buffer (a reference count), so a set is cheap to copy and to keep, and
// a caller that records the same attributes often should build the set once
// and pass it again.
//
// Thread-safe: immutable after construction; copies may be used on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlap::otel {

// One text attribute; views into the caller's text, used to build a set.
struct Attribute {
  std::string_view key;
  std::string_view value;
};

class AttributeSet {
 public:
  // The empty set.
  AttributeSet() = default;
  AttributeSet(std::initializer_list<Attribute> attributes);  // NOLINT(google-explicit-constructor)
  explicit AttributeSet(std::span<const Attribute> attributes);

  size_t size() const { return rep_ ? rep_->bounds.size() / 2 : 0; }
  bool empty() const { return size() == 0; }
  // The i-th attribute in key order (0 <= i < size()).
  Attribute operator[](size_t i) const;
  // True when `key` is in the set; its value is stored in *value (if given).
  bool Find(std::string_view key, std::string_view* value) const;

  size_t hash() const { return rep_ ? rep_->hash : 0; }

  friend bool operator==(const AttributeSet& a, const AttributeSet& b);

 private:
  struct Rep {
    size_t hash = 0;
    std::string text;              // key0 value0 key1 value1 ...
    std::vector<uint32_t> bounds;  // end offset in `text` of each key and value
  };
  std::shared_ptr<const Rep> rep_;
};

struct AttributeSetHash {
  size_t operator()(const AttributeSet& s) const { return s.hash(); }
};

}  // namespace vorlap::otel
