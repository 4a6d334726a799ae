/*
 * Implements the text helpers on string views. Trimming narrows the view without copying, the case
 * functions share one ASCII byte mapping, and the address functions split at the last colon and
 * put brackets back when joining.
 */
#include "base/strings.h"

#include <algorithm>

namespace tq {

namespace {

constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Error AddrError(std::string_view addr, std::string_view why) {
  return Error::New(ErrorCode::kInvalid, "address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

std::string_view TrimSpace(std::string_view s) { return Trim(s, kAsciiSpace); }

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  const size_t first = s.find_first_not_of(cutset);
  // When every byte is in the cutset the search gives npos, which substr would reject by throwing;
  // the size gives an empty view instead.
  return s.substr(first == std::string_view::npos ? s.size() : first);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  const size_t last = s.find_last_not_of(cutset);
  return s.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many bytes from `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerByte(x) == LowerByte(y); });
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerByte(c);
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, so the loop below would never end.
  if (from.empty()) return s;
  // The search resumes behind the inserted text: "aaa" with "a" to "aa" is replaced at 0, 2 and 4
  // and ends as six letters.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    // After a trailing separator `start` equals the size; the next search finds nothing and adds
    // the last, empty piece.
    start = pos + 1;
  }
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, "missing port in address");
  std::string_view host;
  // Where the scans for stray '[' and ']' begin, so that the proper pair is skipped. "[::1]:80"
  // gives i = 5, j = 1 and k = 5; without brackets both stay 0.
  size_t j = 0, k = 0;
  // Index 0 exists, since a colon was found.
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, "missing port in address");
    // The closing bracket must sit right before the last colon. In "[::1]:80:90" the colon after
    // it is at 5 but the last one at 8, so there are too many.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return AddrError(hostport, "too many colons in address");
      return AddrError(hostport, "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return AddrError(hostport, "too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  // The port is passed on unchecked and may be empty or no number.
  return std::make_pair(std::string(host), std::string(hostport.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // `host` must come without brackets, as "[::1]" would get a second pair.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace tq
