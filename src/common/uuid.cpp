#include "common/uuid.hpp"
#include "common/encoding.hpp"

#include <openssl/rand.h>

#include <array>
#include <random>
#include <stdexcept>

namespace tarvex {

std::string NewUUIDv4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // OpenSSL's generator failed to seed: fall back to the kernel's source directly.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    AppendHexByte(out, b[i]);
  }
  return out;
}

}  // namespace tarvex
