// AttributeSet: an immutable set of text attributes (key -> value) that
// identifies one data point of an instrument.
//
// The set is kept sorted by key, so two sets built from the same pairs in any
// order are equal and hash alike; a key given twice keeps its last value.
// Keys and values live in one block together with the set's bookkeeping (one
// allocation per set); the hash is computed once (for a set with an open
// attribute, below, all but its open value's term). Copies share that block
// through a reference count kept inside it, so a set is one pointer, cheap
// to copy and to keep, and a caller that records the same attributes often
// should build the set once and pass it again.
//
// A set made by WithOpenValue shares every attribute but one (its "open"
// attribute) with the set it was made from, so many sets that differ in one
// value share the others; only the open value is held per set. Such a set
// compares and hashes exactly like a set built from the same pairs.
//
// Thread-safe: a set's content never changes while it is shared; copies may
// be used on any thread. SetOpenValue changes the object it is called on (as
// an assignment would) and never a copy taken before.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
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
  AttributeSet(const AttributeSet& other) noexcept;
  AttributeSet(AttributeSet&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  AttributeSet& operator=(const AttributeSet& other) noexcept;
  AttributeSet& operator=(AttributeSet&& other) noexcept;
  ~AttributeSet();

  // The set `base` with the value of its attribute `key` replaced by `value`,
  // sharing base's other attributes; `key` becomes the open attribute of the
  // result. When `key` is not in `base` the result is base plus that
  // attribute, built as a plain set.
  static AttributeSet WithOpenValue(const AttributeSet& base, std::string_view key, std::string_view value);

  // Replaces the value of the open attribute (see WithOpenValue) with
  // `value`. In place, without allocating when the value fits the space held
  // so far, if no copy of this set exists; else this object gets a fresh
  // buffer and the copies keep the old value. Returns false, changing
  // nothing, for a set without an open attribute. Not safe against other
  // threads using this same object (copies are safe).
  bool SetOpenValue(std::string_view value);

  size_t size() const;
  bool empty() const { return size() == 0; }
  // The i-th attribute in key order (0 <= i < size()).
  Attribute operator[](size_t i) const;
  // True when `key` is in the set; its value is stored in *value (if given).
  bool Find(std::string_view key, std::string_view* value) const;
  // The open attribute's value (see WithOpenValue), without a search; empty
  // for a set without an open attribute.
  std::string_view OpenValue() const;

  size_t hash() const;

  friend bool operator==(const AttributeSet& a, const AttributeSet& b);

 private:
  static constexpr uint32_t kPlain = UINT32_MAX;
  // The shared block: this header (32 bytes), then the text room. A plain
  // set's room holds the end offset of each key and value (2 * count
  // uint32_t) and then key0 value0 key1 value1 ...; a set with an open
  // attribute holds the open value only and refers to its base (a plain set)
  // for the others.
  struct Rep {
    mutable std::atomic<uint32_t> refs{1};
    uint32_t open = kPlain;  // the open attribute's index in key order; kPlain: a plain set
    uint32_t length = 0;     // bytes of text in use
    uint32_t capacity = 0;   // bytes of text room
    // Plain: the set's hash. Open: the hash of everything but the open value
    // (the set's hash adds the open value's term, computed when asked).
    size_t hash_or_rest = 0;
    union {
      size_t count = 0;   // plain: the number of attributes
      const Rep* base;    // open: the base set (one reference held)
    };
  };
  static Rep* NewRep(uint32_t open, size_t room);
  static void Unref(const Rep* rep);
  static char* Room(const Rep& rep);
  static std::string_view Text(const Rep& rep);
  static Attribute PlainAt(const Rep& rep, size_t i);
  static size_t PlainHash(const AttributeSet& s);
  const Rep* rep_ = nullptr;  // one reference held; null: the empty set
};

struct AttributeSetHash {
  size_t operator()(const AttributeSet& s) const { return s.hash(); }
};

}  // namespace vorlap::otel
