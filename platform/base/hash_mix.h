// The one 64-bit mixer of the code base: spreads every input bit over every
// output bit, so a hash built from weak parts (std::hash of a string, small
// enum values, multiplied positions) can pick slots of a power-of-two table
// by its low bits. It is the finaliser of MurmurHash3 (fmix64): a bijection,
// and fixed, since attribute-set hashes (and with them the order of a
// collection's points) depend on it.
//
// Thread-safe (a pure function).
#pragma once

#include <cstdint>

namespace vorlap {

constexpr uint64_t Mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Odd constants to combine parts before mixing: the golden ratio's 64-bit
// fraction (the usual hash-combine constant) and two further odd numbers.
inline constexpr uint64_t kHashGolden = 0x9e3779b97f4a7c15ULL;

}  // namespace vorlap
