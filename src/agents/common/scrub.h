// The origin tag of a query (the client's address) as a metric-name component.
#pragma once

#include <string>
#include <string_view>

namespace tq::common {

// Trims blanks and an enclosing pair of equal quotes (", ' or `), as often as
// such a pair encloses the text; then keeps what lies between a leading "["
// and the first "]" (an IPv6 host), or else cuts the text at its first ":"
// (drops a port); finally scrubs it as a metric-name component.
// "'[fe80::1]:5000'" gives "fe80_1", "10.0.0.7:51234" gives "10_0_0_7".
std::string ScrubOriginTag(std::string_view text);
// The part of `text` that ScrubOriginTag scrubs (the host, quotes and port
// removed), as a view into `text`.
std::string_view OriginHost(std::string_view text);

}  // namespace tq::common
