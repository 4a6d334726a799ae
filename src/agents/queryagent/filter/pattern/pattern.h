// Which sample texts may be sampled at all, by the `query-whitelist-pattern`
// and `query-blacklist-pattern` options (RE2 syntax, unanchored search).
//
// Read-only after construction; may be used from any task.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace tq::pattern {

class PatternFilter {
 public:
  PatternFilter(PatternFilter&&) noexcept;
  PatternFilter& operator=(PatternFilter&&) noexcept;
  ~PatternFilter();

  // False when the blacklist is set and found in the text; otherwise true
  // when the whitelist is not set or is found in the text.
  bool CanSample(std::string_view text) const;

 private:
  friend tq::Result<PatternFilter> New(std::string_view whitelist, std::string_view blacklist);
  PatternFilter(std::unique_ptr<re2::RE2> whitelist, std::unique_ptr<re2::RE2> blacklist);

  std::unique_ptr<re2::RE2> whitelist_;  // absent: everything is allowed
  std::unique_ptr<re2::RE2> blacklist_;  // absent: nothing is denied
};

// Compiles each non-empty expression. A bad one gives the error
// "Invalid whitelist pattern: " or "Invalid blacklist pattern: " followed by
// the compiler's message.
tq::Result<PatternFilter> New(std::string_view whitelist, std::string_view blacklist);

}  // namespace tq::pattern
