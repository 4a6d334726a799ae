/*
 * Compiles the two optional expressions once and searches each text with them. A null pointer
 * stands for an expression that was not given, so CanSample tests the pointer before each search.
 */
#include "agents/queryagent/filter/pattern/pattern.h"

#include <re2/re2.h>

#include <utility>

namespace tq::pattern {
namespace {

tq::Result<std::unique_ptr<RE2>> Compile(std::string_view expr, std::string_view which) {
  if (expr.empty()) return std::unique_ptr<RE2>();
  RE2::Options options;
  // The message goes back in the returned error instead of RE2's log.
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(expr, options);
  if (!re->ok()) {
    return Error::New(ErrorCode::kInvalid, "Invalid " + std::string(which) + " pattern: " + re->error());
  }
  return re;
}

}  // namespace

PatternFilter::PatternFilter(std::unique_ptr<RE2> whitelist, std::unique_ptr<RE2> blacklist)
    : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}
// Defaulted here, where RE2 is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
PatternFilter::PatternFilter(PatternFilter&&) noexcept = default;
PatternFilter& PatternFilter::operator=(PatternFilter&&) noexcept = default;
PatternFilter::~PatternFilter() = default;

bool PatternFilter::CanSample(std::string_view text) const {
  if (blacklist_ && RE2::PartialMatch(text, *blacklist_)) return false;
  return !whitelist_ || RE2::PartialMatch(text, *whitelist_);
}

tq::Result<PatternFilter> New(std::string_view whitelist, std::string_view blacklist) {
  // Compiled first, so when both expressions are bad the whitelist error is the one returned.
  TQ_ASSIGN_OR_RETURN(std::unique_ptr<RE2> white, Compile(whitelist, "whitelist"));
  TQ_ASSIGN_OR_RETURN(std::unique_ptr<RE2> black, Compile(blacklist, "blacklist"));
  return PatternFilter(std::move(white), std::move(black));
}

}  // namespace tq::pattern
