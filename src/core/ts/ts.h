// Points in time as whole seconds since the Unix epoch, unsigned 32-bit.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace tq::ts {

class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t unix_seconds) : v_(unix_seconds) {}

  constexpr uint32_t Unix() const { return v_; }
  // The second as a point in time (UTC).
  tq::Time Time() const { return FromUnix(v_); }

  // A second in [t, t + window) that is pseudo-random but always the same for
  // the same t and salt: t + (first 4 bytes of MD5 of the big-endian 4 bytes
  // of t + salt, read big-endian) mod window. `window` must be positive.
  Ts RandomlyWithinNext(uint32_t window, std::optional<uint32_t> salt = std::nullopt) const;

  constexpr Ts operator+(uint32_t seconds) const { return Ts(v_ + seconds); }
  constexpr Ts operator-(uint32_t seconds) const { return Ts(v_ - seconds); }
  friend constexpr auto operator<=>(Ts a, Ts b) = default;

 private:
  uint32_t v_ = 0;
};

// A point in time truncated to its second, keeping the low 32 bits.
inline Ts FromTime(tq::Time t) { return Ts(static_cast<uint32_t>(UnixSeconds(t))); }
inline Ts Now(const Clock& clock = RealClock()) { return FromTime(clock.Now()); }

}  // namespace tq::ts
