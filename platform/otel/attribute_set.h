// AttributeSet: an immutable set of text attributes (key -> value) that
// identifies one data point of an instrument.
//
// The set is kept sorted by key, so two sets built from the same pairs in any
// order are equal and hash alike; a key given twice keeps its last value.
// Keys and values live in one block together with the set's bookkeeping (one
// allocation per set); a plain set's hash is computed once (a set with an
// open attribute, below, works its hash out from its base's when asked).
// Copies share that block through a reference count kept inside it, so a set
// is one pointer, cheap to copy and to keep, and a caller that records the
// same attributes often should build the set once and pass it again.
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
  // attribute, built as a plain set; so is a result whose `key` would come
  // past the 255th attribute in key order.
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
  // The shared block starts with this head; `open` tells the two kinds apart.
  struct Rep {
    mutable std::atomic<uint32_t> refs{1};
    uint32_t open = kPlain;  // kPlain: a PlainRep; else an OpenRep's packed fields (see there)
  };
  // A plain set: this header (32 bytes), then the text room: the end offset
  // of each key and value (2 * count uint32_t), then key0 value0 key1 ...
  struct PlainRep : Rep {
    uint32_t length = 0;    // bytes of text in use
    uint32_t capacity = 0;  // bytes of text room
    size_t hash = 0;        // the set's hash
    size_t count = 0;       // the number of attributes
  };
  // A set with an open attribute: this header (16 bytes), then the open
  // value (up to 16 bytes in a 32-byte pool entry, entry_pool.h, with no
  // allocator header; a longer one in an allocation of its own); the other
  // attributes are its base's (one reference held). `open` packs the open
  // attribute's index in key order (bits 0-7, below 255), the room for the
  // value (bits 8-15: 0 for a pool entry's 16 bytes, else (room - 8) / 16;
  // 255: not to be reused) and the value's length (bits 16-31; 0xFFFF: a
  // long value, whose length is a uint64_t at the start of the room, before
  // the text). Its hash is worked out from the base's when asked.
  struct OpenRep : Rep {
    const PlainRep* base = nullptr;
  };
  static PlainRep* NewPlain(size_t room);
  static OpenRep* NewOpen(const PlainRep* base, size_t index, std::string_view value);
  static void Unref(const Rep* rep);
  static char* Room(const PlainRep& rep);
  static std::string_view Text(const PlainRep& rep);
  static std::string_view OpenText(const OpenRep& rep);
  static Attribute PlainAt(const PlainRep& rep, size_t i);
  static size_t PlainHash(const AttributeSet& s);
  const PlainRep* plain() const { return static_cast<const PlainRep*>(rep_); }
  const OpenRep* open() const { return static_cast<const OpenRep*>(rep_); }
  const Rep* rep_ = nullptr;  // one reference held; null: the empty set
};

struct AttributeSetHash {
  size_t operator()(const AttributeSet& s) const { return s.hash(); }
};

}  // namespace vorlap::otel
