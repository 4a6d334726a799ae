#include "agents/queryagent/filter/query_error/query_error.h"

#include "base/hash.h"

namespace tq::query_error {

// A query identifier is the first 8 bytes of the MD5 of the digest text.
ErrorFilter::ErrorFilter() : malformed_id_(Md5First64(kMalformedQueryDigest)) {}

filter::Result ErrorFilter::Check(tq::Time, const filter::Event& event, filter::Result result) {
  constexpr uint8_t kFailed = filter::Result::kImportant | filter::Result::kSample;
  if (!event.Error().empty() || event.Warnings() != 0) return result.With(kFailed);
  if (event.QueryID() == malformed_id_) {
    return result.With(event.TextIsEmpty() ? filter::Result::kDrop : kFailed);
  }
  return result;
}

}  // namespace tq::query_error
