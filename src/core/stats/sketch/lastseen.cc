#include "core/stats/sketch/lastseen.h"

#include <bit>
#include <memory>

namespace tq::lastseen {
namespace {

// One bit per odd number below kPrimeTableLimit: bit i stands for 2i + 1 and
// is set when that number is prime. About 92 KiB, sieved once at first use
// instead of being carried as literals.
class PrimeBitmap {
 public:
  static constexpr uint32_t kOdds = kPrimeTableLimit / 2;
  static constexpr uint32_t kWords = (kOdds + 63) / 64;

  PrimeBitmap() : words_(std::make_unique<uint64_t[]>(kWords)) {
    for (uint32_t w = 0; w < kWords; ++w) words_[w] = ~uint64_t{0};
    // Bits past the last odd number and the number 1 are not primes.
    if (kOdds % 64 != 0) words_[kWords - 1] &= (uint64_t{1} << (kOdds % 64)) - 1;
    Clear(0);
    for (uint32_t i = 1; i < kOdds; ++i) {
      if (!Test(i)) continue;
      const uint64_t p = 2 * uint64_t{i} + 1;
      if (p * p >= kPrimeTableLimit) break;
      // Odd multiples of p from p*p on: (p*p - 1) / 2, stepping by p.
      for (uint64_t j = (p * p) / 2; j < kOdds; j += p) Clear(static_cast<uint32_t>(j));
    }
  }

  // The index of the first set bit at or after `i`, or kOdds.
  uint32_t NextSet(uint32_t i) const {
    if (i >= kOdds) return kOdds;
    uint32_t w = i / 64;
    uint64_t bits = words_[w] & (~uint64_t{0} << (i % 64));
    while (bits == 0) {
      if (++w == kWords) return kOdds;
      bits = words_[w];
    }
    return w * 64 + static_cast<uint32_t>(std::countr_zero(bits));
  }

 private:
  bool Test(uint32_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void Clear(uint32_t i) { words_[i / 64] &= ~(uint64_t{1} << (i % 64)); }

  std::unique_ptr<uint64_t[]> words_;
};

const PrimeBitmap& Bitmap() {
  static const PrimeBitmap* const bitmap = new PrimeBitmap();
  return *bitmap;
}

}  // namespace

std::vector<uint32_t> GetPrimesFrom(uint64_t from, size_t count) {
  std::vector<uint32_t> primes;
  if (count == 0 || from >= kPrimeTableLimit) return primes;
  if (from <= 2) {
    primes.push_back(2);
    from = 3;
  }
  const PrimeBitmap& bitmap = Bitmap();
  // The odd number at or above `from`.
  uint32_t i = static_cast<uint32_t>(from / 2);
  while (primes.size() < count) {
    i = bitmap.NextSet(i);
    if (i == PrimeBitmap::kOdds) break;
    primes.push_back(2 * i + 1);
    ++i;
  }
  return primes;
}

}  // namespace tq::lastseen
