#include "core/digest/query_id.h"

#include "base/hash.h"

namespace tq::digest {

uint64_t QueryID(std::string_view digest) { return Md5First64(digest); }

}  // namespace tq::digest
