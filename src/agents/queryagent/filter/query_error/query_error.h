// Failed executions are important and always candidates for a sample.
#pragma once

#include <cstdint>
#include <string_view>

#include "agents/queryagent/filter/filter.h"

namespace tq::query_error {

// The statement that stands for statements that could not be read; its
// identifier is computed by the digest like any other statement's.
inline constexpr std::string_view kMalformedQueryStatement = "malformed query";

// IMPORTANT and SAMPLE for executions with an error or warnings. The
// "malformed query" statement is dropped when it has no text and otherwise
// treated as failed.
class ErrorFilter final : public filter::Filter {
 public:
  ErrorFilter();

  filter::Result Check(tq::Time now, const filter::Event& event, filter::Result result) override;

  // The query identifier of "malformed query".
  uint64_t MalformedQueryID() const { return malformed_id_; }

 private:
  uint64_t malformed_id_;
};

}  // namespace tq::query_error
