#pragma once
// CRC-32C (Castagnoli), the checksum of Pulsar payload frames.
#include <cstdint>
#include <string_view>

namespace tarvex::pulsar {

// Continues a checksum: Crc32c(Crc32c(0, a), b) == Crc32c(0, a + b).
uint32_t Crc32c(uint32_t crc, const void* data, std::size_t size);
// The table-driven form, used where the CPU has no CRC32 instruction.
uint32_t Crc32cPortable(uint32_t crc, const void* data, std::size_t size);

inline uint32_t Crc32c(std::string_view data) { return Crc32c(0, data.data(), data.size()); }

}  // namespace tarvex::pulsar
