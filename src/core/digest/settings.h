// The digest's settings, set once at start-up from the agent options before
// any query task runs, and only read afterwards by every digest call. The tag
// allow and deny lists are the exception: they are guarded by a lock, taken by
// their setters and, inside the digest, while one tag name is tested.
//
// The expression setters compile with RE2 syntax (leftmost-first, searched
// unanchored) and return the compile error, naming nothing else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/digest/delimiters.h"

namespace tq::digest {

inline constexpr int kDefaultMaxDigestLength = 2048;
inline constexpr int kMaxMaxDigestLength = 65000;

// `max-digest-length`: the number of input bytes digested. Values below 1 or
// above 65000 (-1 included) mean 65000.
void SetMaxDigestLength(int n);
int MaxDigestLength();

// `digest-stopwords`: the digest is cut after the first occurrence of the
// first of these words (in this order) that occurs early enough. Empty words
// are ignored.
void SetStopwords(std::vector<std::string> words);

// `tag-delimiters`.
void SetTagDelimiters(const delimitersType& delimiters);

// Replace the deny (allow) set with the non-empty names of the list. Names are
// compared with normalised tag names byte for byte. When the allow set is not
// empty only its names pass; otherwise names in the deny set are dropped.
void SetDenylistedTags(const std::vector<std::string>& names);
void SetAllowlistedTags(const std::vector<std::string>& names);

// Column stripping: stores `expression` for each verb of `verbs` ("insert",
// "select", "update"; none means all three), in order. An empty expression
// clears that verb's expression. An unknown verb ends the call with
// "unsupported verb: <verb>"; a compile error clears that verb's expression
// and is returned at once. Verbs handled before an error keep their new value.
Error SetColumnStripRegexp(std::string_view expression, const std::vector<std::string>& verbs = {});

// Protected names: "*" keeps every name whole (lower-cased); another non-empty
// expression keeps the names it matches at their start; empty clears both.
// A compile error is returned and leaves no expression.
Error SetPreserveLiteralRegexp(std::string_view expression);

// Back to the defaults (limit 2048, no stop words, delimiters "= ", no lists,
// no expressions). For tests.
void ResetSettings();

}  // namespace tq::digest
