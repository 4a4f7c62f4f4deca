#pragma once
// Payload compression of Pulsar entries (the whole, possibly batched, payload).
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "pulsar_api.pb.h"

namespace tarvex::pulsar {

// Decompresses `in` to exactly `uncompressed_size` bytes. LZ4 and SNAPPY are raw
// blocks, ZLIB a zlib stream with header, ZSTD a standard frame. Sizes above
// `max_size` are refused before anything is allocated.
Result<std::string> Decompress(::pulsar::proto::CompressionType type, std::string_view in,
                               uint32_t uncompressed_size, uint32_t max_size);

// The inverse, for tools and tests that play the producer side.
Result<std::string> Compress(::pulsar::proto::CompressionType type, std::string_view in);

}  // namespace tarvex::pulsar
