/*
 * Hands digests to the shared MD5 helpers, singly or in batch, without special-casing empty text.
 */
#include "core/digest/query_id.h"

#include "base/hash.h"

namespace tq::digest {

uint64_t QueryID(std::string_view digest) { return Md5First64(digest); }

void QueryIDs(std::span<const std::string_view> digests, std::span<uint64_t> ids) { Md5First64Many(digests, ids); }

}  // namespace tq::digest
