/*
 * Builds the byte-string sketch around a set::Sketch, passing on its size error.
 */
#include "core/stats/sketch/setbyte.h"

namespace tq::setbyte {

tq::Result<Sketch> Sketch::New(int64_t n) {
  TQ_ASSIGN_OR_RETURN(set::Sketch set, set::Sketch::New(n));
  return Sketch(std::move(set));
}

}  // namespace tq::setbyte
