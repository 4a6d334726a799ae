// The query identifier: the one name of a query everywhere in the program
// (per-query statistics, the digest queue, samples, tags, explains).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace tq::digest {

// The first 8 bytes of the MD5 hash of the digest text, read as a big-endian
// number; printed as "%016x". 0 is never a valid identifier: a caller that
// gets 0 discards the event instead of reporting it.
uint64_t QueryID(std::string_view digest);

// The identifiers of two digests at once, in about a third more time than
// one: for callers that have several digests at hand.
std::pair<uint64_t, uint64_t> QueryIDs(std::string_view a, std::string_view b);

}  // namespace tq::digest
