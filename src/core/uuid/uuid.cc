#include "core/uuid/uuid.h"

#include <vector>

#include "base/random.h"

namespace tq::uuid {

std::string Rand(size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<uint8_t> b(bytes);
  if (Error err = SecureRandomBytes(b)) {
    // The system source never fails in practice; fall back rather than hand
    // out a constant identifier.
    for (auto& x : b) x = static_cast<uint8_t>(DefaultRandom().Uint64());
  }
  std::string out;
  out.reserve(bytes * 2);
  for (uint8_t x : b) {
    out += kHex[x >> 4];
    out += kHex[x & 0xF];
  }
  return out;
}

}  // namespace tq::uuid
