/*
 * Reads random bytes from OpenSSL, reduces 64-bit draws to a range, and seeds the process-wide
 * generator from those bytes, with std::random_device as the fallback.
 */
#include "base/random.h"

#include <openssl/rand.h>

namespace tq {

Error SecureRandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return Error();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error::New("crypto/rand: failed to read random data");
  }
  return Error();
}

int64_t Random::Int63n(int64_t n) {
  // Rejection sampling keeps the result unbiased.
  const uint64_t un = static_cast<uint64_t>(n);
  // The largest usable multiple of n: for n = 10 it ends in 610, and draws from there up are
  // repeated.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % un;
  uint64_t v;
  do {
    v = Uint64();
  } while (v >= limit);
  return static_cast<int64_t>(v % un);
}

Random& DefaultRandom() {
  static SeededRandom* instance = [] {
    uint64_t seed = 0;
    uint8_t b[8];
    if (!SecureRandomBytes(b)) {
      for (uint8_t x : b) seed = (seed << 8) | x;
    } else {
      seed = static_cast<uint64_t>(std::random_device{}());
    }
    // Never deleted, so code that runs during exit can still draw from it.
    return new SeededRandom(seed);
  }();
  return *instance;
}

}  // namespace tq
