/*
 * Hashes a second and its salt into a repeatable offset within a window.
 */
#include "core/ts/ts.h"

#include <cassert>
#include <string_view>

#include "base/hash.h"

namespace tq::ts {

Ts Ts::RandomlyWithinNext(uint32_t window, std::optional<uint32_t> salt) const {
  assert(window > 0);
  // The sum wraps at 32 bits, and no salt equals salt 0.
  const uint32_t s = v_ + salt.value_or(0);
  // Shifting fixes the byte order on every host.
  const char be[4] = {static_cast<char>(s >> 24), static_cast<char>(s >> 16), static_cast<char>(s >> 8),
                      static_cast<char>(s)};
  const Md5Sum sum = Md5(std::string_view(be, 4));
  const uint32_t r = (uint32_t(sum[0]) << 24) | (uint32_t(sum[1]) << 16) | (uint32_t(sum[2]) << 8) | sum[3];
  return Ts(v_ + r % window);
}

}  // namespace tq::ts
