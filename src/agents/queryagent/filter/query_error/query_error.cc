/*
 * Marks failed executions for sampling and drops unreadable statements that carry no text.
 */
#include "agents/queryagent/filter/query_error/query_error.h"

#include <string>

#include "core/digest/mysql/mysql.h"
#include "core/digest/query_id.h"

namespace tq::query_error {

namespace {
uint64_t DigestIdentifierOfMalformedQuery() {
  std::string text(kMalformedQueryStatement);
  // Must come before QueryID, which takes the digested text.
  mysql::Digest(text);
  return digest::QueryID(text);
}
}  // namespace

ErrorFilter::ErrorFilter() : malformed_id_(DigestIdentifierOfMalformedQuery()) {}

filter::Result ErrorFilter::Check(tq::Time, const filter::Event& event, filter::Result result) {
  constexpr uint8_t kFailed = filter::Result::kImportant | filter::Result::kSample;
  // Tested before the identifier, so a malformed statement with an error is kept even without
  // text.
  if (!event.Error().empty() || event.Warnings() != 0) return result.With(kFailed);
  if (event.QueryID() == malformed_id_) {
    return result.With(event.TextIsEmpty() ? filter::Result::kDrop : kFailed);
  }
  return result;
}

}  // namespace tq::query_error
