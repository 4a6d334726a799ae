// Randomness. `SecureRandomBytes` reads the operating system's cryptographic
// source. `Random` is the seeded pseudo-random source that timing code and
// samplers take as a parameter, so that tests can fix its sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <span>

#include "base/error.h"

namespace tq {

Error SecureRandomBytes(std::span<uint8_t> out);

class Random {
 public:
  virtual ~Random() = default;
  virtual uint64_t Uint64() = 0;
  // Uniform in [0, 1).
  double Float64() { return static_cast<double>(Uint64() >> 11) * (1.0 / 9007199254740992.0); }
  // Uniform in [0, n); n must be positive.
  int64_t Int63n(int64_t n);
};

// A thread-safe pseudo-random source with a fixed seed.
class SeededRandom : public Random {
 public:
  explicit SeededRandom(uint64_t seed) : gen_(seed) {}
  uint64_t Uint64() override {
    std::lock_guard<std::mutex> lock(mu_);
    return gen_();
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

// The process-wide source, seeded from the cryptographic source at first use.
Random& DefaultRandom();

}  // namespace tq
