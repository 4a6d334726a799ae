/*
 * Builds a sketch on rows of 32-bit time slots, handing a refused size back as the error, and
 * renders the rows as text for reading.
 */
#include "core/stats/sketch/lastseen32.h"

#include "base/gofmt.h"

namespace tq::lastseen32 {

tq::Result<Sketch> Sketch::New(int64_t n) {
  TQ_ASSIGN_OR_RETURN(sketch::Rows<uint32_t> rows, sketch::Rows<uint32_t>::New(n));
  return Sketch(std::move(rows));
}

std::string Sketch::String() const {
  std::string out;
  for (int i = 0; i < sketch::kRows; ++i) {
    out += Sprintf("Modulus %d: %v", rows_.Modulus(i), rows_.Row(i));
    out += '\n';
  }
  return out;
}

}  // namespace tq::lastseen32
