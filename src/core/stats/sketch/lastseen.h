// The prime source of the membership sketches.
//
// Every sketch has seven rows whose lengths are distinct primes, so that two
// keys sharing a slot in one row rarely share one in another. The primes come
// from a fixed table of all primes below 1,498,112 (kPrimeTableLimit), which
// bounds the largest sketch the program can build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tq::lastseen {

// Every prime in the table is below this; the largest is 1,498,097.
inline constexpr uint32_t kPrimeTableLimit = 1498112;

// The first `count` primes that are at least `from`, in increasing order.
// Fewer (possibly none) come back when the table runs out. Thread-safe; the
// table is built on first use.
std::vector<uint32_t> GetPrimesFrom(uint64_t from, size_t count);

}  // namespace tq::lastseen
