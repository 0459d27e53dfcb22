// CRC-32C (Castagnoli polynomial, reflected 0x82F63B78): the checksum that
// frames records on disk.
//
// `Crc32c(data)` equals the standard CRC-32C of `data` (initial value and
// final XOR 0xFFFFFFFF; "123456789" gives 0xE3069283). `Crc32cExtend` carries
// a running checksum over several pieces: Crc32cExtend(Crc32c(a), b) ==
// Crc32c(a + b).
//
// Pure functions; thread-safe. Table-driven, eight bytes per step.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorlap {

// The CRC-32C of `data` continued from the checksum `crc` of what came before.
uint32_t Crc32cExtend(uint32_t crc, std::string_view data);

// The CRC-32C of `data`.
inline uint32_t Crc32c(std::string_view data) { return Crc32cExtend(0, data); }

}  // namespace vorlap
