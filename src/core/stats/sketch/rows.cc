#include "core/stats/sketch/rows.h"

#include <cmath>
#include <limits>
#include <vector>

#include "core/stats/sketch/lastseen.h"

namespace tq::sketch {

tq::Result<RowLengthList> RowLengths(int64_t n) {
  // Owners size sketches from options that have no upper bound, so an
  // oversized request must come back as an error, never as a huge allocation.
  if (n > std::numeric_limits<int64_t>::max() / 10) {
    return Error::New(ErrorCode::kInvalid, "NewSketch unsupported size");
  }
  // ceil(n * 10 / 7); a size of 0 or less asks for the smallest rows there are.
  const uint64_t from = n <= 0 ? 0 : static_cast<uint64_t>(std::ceil(static_cast<double>(n * 10) / 7));
  const std::vector<uint32_t> primes = lastseen::GetPrimesFrom(from, kRows);
  if (primes.size() < kRows) return Error::New(ErrorCode::kInvalid, "NewSketch unsupported size");
  RowLengthList lengths{};
  for (int i = 0; i < kRows; ++i) lengths[i] = primes[i];
  return lengths;
}

}  // namespace tq::sketch
