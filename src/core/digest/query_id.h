// The query identifier: the one name of a query everywhere in the program
// (per-query statistics, the digest queue, samples, tags, explains).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tq::digest {

// The first 8 bytes of the MD5 hash of the digest text, read as a big-endian
// number; printed as "%016x". 0 is never a valid identifier: a caller that
// gets 0 discards the event instead of reporting it.
uint64_t QueryID(std::string_view digest);

// ids[i] = QueryID(digests[i]) for every digest (ids holds as many), eight
// side by side: for callers that have several digests at hand.
void QueryIDs(std::span<const std::string_view> digests, std::span<uint64_t> ids);

}  // namespace tq::digest
