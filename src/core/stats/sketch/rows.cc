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
  // A size of 0 or less asks for the smallest rows the table has.
  const double m = std::ceil(static_cast<double>(n * 10) / 7);
  const uint64_t from = m <= 0 ? 0 : m >= 1e19 ? std::numeric_limits<uint64_t>::max()
                                               : static_cast<uint64_t>(m);
  const std::vector<uint32_t> primes = lastseen::GetPrimesFrom(from, kRows);
  if (primes.size() < kRows) return Error::New(ErrorCode::kInvalid, "NewSketch unsupported size");
  RowLengthList lengths{};
  for (int i = 0; i < kRows; ++i) lengths[i] = primes[i];
  return lengths;
}

}  // namespace tq::sketch
