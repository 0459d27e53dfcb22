// Protocol buffer wire format: the key and varint arithmetic the hand-written
// OTLP encoder, the response decoder, the point-time shift and the request
// splitter share, and a cursor that reads one field at a time.
//
// Header only, no state; a Reader reads bytes it does not own (they must
// outlive it). Thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlap::otel::wire {

// Wire types.
inline constexpr uint32_t kVarint = 0;
inline constexpr uint32_t kFixed64 = 1;
inline constexpr uint32_t kLen = 2;
inline constexpr uint32_t kFixed32 = 5;

constexpr uint32_t Tag(uint32_t field, uint32_t wire_type) { return (field << 3) | wire_type; }

inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes `v` as a varint at `p` (room for VarintSize(v) bytes) and returns
// the end of what it wrote.
inline char* WriteVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

inline void AppendVarint(std::string& out, uint64_t v) {
  char buf[10];  // the longest varint of 64 bits
  out.append(buf, static_cast<size_t>(WriteVarint(buf, v) - buf));
}

// A length-delimited field: key, length, body.
inline void AppendLenField(std::string& out, uint32_t field, std::string_view body) {
  AppendVarint(out, Tag(field, kLen));
  AppendVarint(out, body.size());
  out.append(body);
}

// The bytes a length-delimited field of `field` with a `body`-byte body takes.
inline size_t LenFieldSize(uint32_t field, size_t body) {
  return VarintSize(Tag(field, kLen)) + VarintSize(body) + body;
}

// A fixed-width little-endian number of `n` bytes (4 or 8) at `p`.
inline uint64_t LoadFixed(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

inline void StoreFixed64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// One field as read: `begin`..`end` is the whole field (key included);
// `body`..`body_end` its value (a length-delimited field's bytes without the
// length; a fixed field's bytes; a varint's bytes), `value` a varint's value.
struct Field {
  uint32_t number = 0;
  uint32_t type = 0;
  const char* begin = nullptr;
  const char* body = nullptr;
  const char* body_end = nullptr;
  uint64_t value = 0;

  std::string_view bytes() const { return {begin, static_cast<size_t>(body_end - begin)}; }
  std::string_view payload() const { return {body, static_cast<size_t>(body_end - body)}; }
  // A number field's value: a varint's, or a fixed field's bytes as one.
  uint64_t number_value() const {
    return type == kFixed64 || type == kFixed32 ? LoadFixed(body, static_cast<size_t>(body_end - body)) : value;
  }
};

// A cursor over wire bytes.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  Reader(const char* begin, const char* end) : p_(begin), end_(end) {}

  bool done() const { return p_ == end_; }

  bool Varint(uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      const auto b = static_cast<uint8_t>(*p_++);
      *v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  // Reads the next field; false at malformed bytes (the cursor is then
  // somewhere inside them).
  bool Next(Field* f) {
    f->begin = p_;
    uint64_t key = 0;
    if (!Varint(&key)) return false;
    f->number = static_cast<uint32_t>(key >> 3);
    f->type = static_cast<uint32_t>(key & 7);
    f->body = p_;
    f->value = 0;
    switch (f->type) {
      case kVarint:
        if (!Varint(&f->value)) return false;
        break;
      case kFixed64:
        if (end_ - p_ < 8) return false;
        p_ += 8;
        break;
      case kLen: {
        uint64_t len = 0;
        if (!Varint(&len) || len > static_cast<uint64_t>(end_ - p_)) return false;
        f->body = p_;
        p_ += len;
        break;
      }
      case kFixed32:
        if (end_ - p_ < 4) return false;
        p_ += 4;
        break;
      default:
        return false;
    }
    f->body_end = p_;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace vorlap::otel::wire
