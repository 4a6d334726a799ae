// Small text helpers shared by every part: trimming, ASCII case folding,
// replacing, splitting, and the host:port form of dial addresses.
//
// All functions are pure and safe from any task. Case folding and the space
// class are ASCII only: bytes from 0x80 up are never changed or trimmed, so
// UTF-8 text passes through untouched. The trimming functions return views
// into their argument.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tq {

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
// `s` without any leading and trailing byte that occurs in `cutset`.
std::string_view Trim(std::string_view s, std::string_view cutset);
// `Trim` at one end only.
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);

// Whether `a` and `b` are equal with ASCII letters compared without case.
bool EqualFold(std::string_view a, std::string_view b);
// `s` with ASCII upper-case letters turned to lower case.
std::string ToLower(std::string_view s);

// `s` with every non-overlapping `from`, left to right, replaced by `to`;
// text that a replacement brings in is not searched again. An empty `from`
// changes nothing.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);

// The pieces of `s` between the separators, empty pieces included: n
// separators give n+1 pieces, so an empty `s` gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep);

// The strict host:port split of dial addresses: "[::1]:80" gives "::1" and
// "80", "h:80" gives "h" and "80", ":80" an empty host. A host with ':' must
// be in brackets, and no other '[' or ']' may appear. Errors (kInvalid) read
// "address x: missing port in address", "... too many colons in address",
// "... missing ']' in address", "... unexpected '[' in address" or
// "... unexpected ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "host:port", with brackets around a host that holds ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace tq
