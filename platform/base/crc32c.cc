/*
 * Computes the checksum from lookup tables built at compile time, taking eight bytes per round and
 * the leftover bytes singly.
 */
#include "platform/base/crc32c.h"

#include <array>
#include <cstring>

namespace vorlap {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;

// kTables[k][b]: the CRC of byte b followed by k zero bytes (slicing-by-8).
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
    t[0][b] = crc;
  }
  for (uint32_t b = 0; b < 256; ++b) {
    // Appending a zero byte shifts the previous entry down and folds its low byte back in through
    // table 0, so row k - 1 must be filled before row k.
    for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

}  // namespace

uint32_t Crc32cExtend(uint32_t crc, std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  // Undoes the final inversion of the previous piece; a `crc` of 0 becomes the initial 0xFFFFFFFF.
  uint32_t c = ~crc;
  while (n >= 8) {
    // Little-endian words, assembled byte by byte so alignment never matters.
    const uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    // The first of the eight bytes has seven after it, hence table 7; the last has none, hence
    // table 0.
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^ kTables[4][lo >> 24] ^
        kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
  return ~c;
}

}  // namespace vorlap
