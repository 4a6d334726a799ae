// The shape shared by the membership sketches: seven rows whose lengths are
// the seven smallest primes at least ceil(n * 10 / 7) for a requested size n.
// The slot of a key in row i is key mod p_i; a slot holding 0 is empty.
//
// All rows live in one zeroed allocation made at creation; nothing allocates
// afterwards. A large allocation comes as untouched zero pages from the
// system, so a big sketch costs memory only as its slots fill. Not locked: a
// sketch belongs to one task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include "base/error.h"

namespace tq::sketch {

inline constexpr int kRows = 7;
using RowLengthList = std::array<uint32_t, kRows>;

// The largest size a sketch takes.
inline constexpr int64_t kMaxSize = 1048588;

// The row lengths for size n (the smallest primes, 2 to 17, for n <= 0), or
// the error "NewSketch unsupported size" when
// the prime table has fewer than seven primes left for it (n above 1,048,588)
// or n * 10 does not fit in 64 bits.
tq::Result<RowLengthList> RowLengths(int64_t n);

template <class Slot>
class Rows {
  static_assert(std::is_trivial_v<Slot>, "slots are zeroed bytes");

 public:
  static tq::Result<Rows> New(int64_t n) {
    TQ_ASSIGN_OR_RETURN(const RowLengthList lengths, RowLengths(n));
    return Rows(lengths);
  }

  Slot& At(int row, uint64_t key) { return slots_[offset_[row] + key % modulus_[row]]; }
  Slot At(int row, uint64_t key) const { return slots_[offset_[row] + key % modulus_[row]]; }

  uint32_t Modulus(int row) const { return static_cast<uint32_t>(modulus_[row]); }
  // Roughly the size asked for: 7/10 of the shortest row, rounded up.
  uint32_t Capacity() const { return static_cast<uint32_t>((modulus_[0] * 7 + 9) / 10); }
  std::span<Slot> Row(int row) { return {slots_.get() + offset_[row], modulus_[row]}; }
  std::span<const Slot> Row(int row) const { return {slots_.get() + offset_[row], modulus_[row]}; }

  void Reset() {
    for (size_t i = 0; i < total_; ++i) slots_[i] = 0;
  }

 private:
  explicit Rows(const RowLengthList& lengths) {
    for (int i = 0; i < kRows; ++i) {
      modulus_[i] = lengths[i];
      offset_[i] = total_;
      total_ += lengths[i];
    }
    // calloc, not new[]: zeroing by hand would touch every page now.
    slots_.reset(static_cast<Slot*>(std::calloc(total_, sizeof(Slot))));
    if (slots_ == nullptr) throw std::bad_alloc();
  }

  struct Free {
    void operator()(Slot* p) const { std::free(p); }
  };

  std::array<uint64_t, kRows> modulus_{};
  std::array<size_t, kRows> offset_{};
  size_t total_ = 0;
  std::unique_ptr<Slot[], Free> slots_;
};

}  // namespace tq::sketch
