// The SQL digest: reduces the text of one statement to a canonical form so
// that all executions of the same query with different literal values share
// one text and one query identifier (see query_id.h).
//
// Literals become "?", keywords and names are lower-cased, digits inside
// names become "?", whitespace is collapsed and comments are removed; IN
// lists and VALUES rows become one placeholder, a group that repeats the one
// before it is dropped, subqueries are digested on their own, and, when
// configured, column lists are replaced by " <columns>". On the way the scan
// takes key/value tags out of block comments and finds the statement's verb.
//
// The scan is one pass over the bytes that writes the digest into the text's
// own storage: the caller hands over a byte string it no longer needs and the
// results are views into it (the tags into the result's own list). Digesting
// allocates nothing for the digest itself; only tags past the list's own
// storage, collected comments and the per-thread storage of nested scans
// (subqueries, further statements) while it grows may allocate.
//
// The digest never fails: malformed, truncated or hostile SQL is digested as
// far as the rules reach. It keeps no state between calls and may be called
// from any number of threads at once, each on its own text; the settings it
// reads (settings.h) are written once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/tag.h"

namespace tq::digest {

// Option bits.
inline constexpr uint32_t MySQLDialect = 0x2;  // back quotes, double-quoted strings, '#', N'', _charset'', /*!...*/
inline constexpr uint32_t CollectComments = 0x1000;      // copy every block comment body into `comments`
inline constexpr uint32_t NoHexInObjectNames = 0x10000;  // in names only decimal runs become "?"
inline constexpr uint32_t NoLengthLimit = 0x20000;       // ignore the length limit

struct Result {
  std::string_view digest;  // the canonical text (a view into the digested text)
  std::string_view verb;    // the statement's first keyword, lower case; may be empty (a view into the text)
  TagList tags;             // name/value pairs from block comments, in the order found
  bool truncated = false;   // the text was longer than the length limit
  // Only with CollectComments: "/* ", the bodies of all block comments, "*/";
  // empty when no comment had a body.
  std::string comments;
};

// Digests `text` in place. `delimiters`, when not empty, replaces the
// `tag-delimiters` setting for this call (one byte means that byte and a
// space). The views of the result point into `text`. The text keeps its size,
// except in the rare case of a digest longer than the text (column stripping
// that adds " <columns>" inside a subquery whose statement goes on): the text
// then grows by what the digest needs.
Result Digest(std::string& text, uint32_t options, std::string_view delimiters = {});

// The verb of a digest text: after leading whitespace, '(' and "/*!...*/"
// sections, the run of lower-case letters ('_' allowed after the first).
// Empty when a "/*!" is not closed or the run ends at a byte above '~'.
std::string_view GetVerb(std::string_view digest);

}  // namespace tq::digest
