// The sample policy that start-up settles for the sample intake and upload:
// which query ids keep their text while sample text is disabled, the
// restriction of sample texts to their comments, the pattern filter, and the
// security gateway client. Written once at start-up before any task starts;
// read by the uploader from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/queryagent/filter/pattern/pattern.h"
#include "base/error.h"

namespace re2 {
class RE2;
}
namespace tq::client {
class Client;
}

namespace tq::metricagent {

// Query ids whose samples keep their text although option
// disable-sampling-text is set (option sample-text-whitelist).
class SampleTextAllowList {
 public:
  void Set(uint64_t id, bool allowed);
  // False for an id never set.
  bool Get(uint64_t id) const;
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, bool> ids_;
};
SampleTextAllowList& sampleTextWhitelist();

// The ids of a sample-text-whitelist value: items separated by ", " (a comma
// and one blank); an item that is not 16 characters long is read as a decimal
// number when that gives a non-zero value, otherwise (and always at 16
// characters) as a hexadecimal one. Reading stops at the first bad item,
// whose error is returned beside the ids read before it.
struct ParsedQueryIDs {
  std::vector<uint64_t> ids;
  Error err;
};
ParsedQueryIDs ParseSampleTextWhitelist(std::string_view value);

// Option query-comment-pattern: when `on`, sample texts are cut down to their
// comments; with `all` every comment is kept, otherwise the first match of
// `expression` (compiled at start-up) in the collected comments.
struct CommentRestriction {
  bool on = false;
  bool all = false;
  std::shared_ptr<const re2::RE2> expression;
};
const CommentRestriction& QueryCommentRestriction();
// Compiles `pattern` ("" off, "*" all comments, else an expression); the
// compile error when it does not compile.
Result<CommentRestriction> NewCommentRestriction(std::string_view pattern);
void SetQueryCommentRestriction(CommentRestriction r);

// The filter of options query-whitelist-pattern and query-blacklist-pattern;
// null until start-up builds it.
const pattern::PatternFilter* SamplePatternFilter();
void SetSamplePatternFilter(pattern::PatternFilter f);

// The security gateway's client when option security-gateway is set and
// sample texts are sent at all; null otherwise.
client::Client* SecurityGatewayClient();
void SetSecurityGatewayClient(std::unique_ptr<client::Client> c);

}  // namespace tq::metricagent
