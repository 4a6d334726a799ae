#include "core/digest/query_id.h"

#include "base/hash.h"

namespace tq::digest {

uint64_t QueryID(std::string_view digest) { return Md5First64(digest); }

std::pair<uint64_t, uint64_t> QueryIDs(std::string_view a, std::string_view b) { return Md5First64Pair(a, b); }

}  // namespace tq::digest
