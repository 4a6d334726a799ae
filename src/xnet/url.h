// URLs: parsing and query strings.
//
// `ParseURL` reads absolute and relative references the way the proxy
// settings and request addresses of the agent are written
// ("socks5://user:pw@proxy:1080", "https://api.example.com/v2/events?x=1").
// Percent escapes in the user part, host and path are decoded; the query
// stays raw. Errors read
//   parse "::x": missing protocol scheme
// with the offending text quoted. Pure functions; safe from any task.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tq::xnet {

struct Url {
  std::string scheme;                   // lower case; empty for a relative reference
  std::string opaque;                   // "mailto:x" style: everything after the scheme's ':'
  std::optional<std::string> user;      // decoded; absent without '@'
  std::optional<std::string> password;  // decoded; absent without ':' in the user part
  std::string host;                     // host or host:port, brackets kept ("[::1]:80")
  std::string path;                     // decoded
  std::string raw_path;                 // as written (escapes kept)
  std::string raw_query;                // without '?'
  std::string fragment;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port after the host's last ':' (digits only), or empty.
  std::string Port() const;
  // Path and query as sent in a request line ("/v2/events?x=1"; "/" for none).
  std::string RequestURI() const;
  // The URL written back, with the password (if any) as written.
  std::string String() const;
};

Result<Url> ParseURL(std::string_view raw);

// `address` as written, but with the password of its user part
// ("scheme://user:password@host...") shown as "....": for logs and reports.
// Works on the text alone, so also on addresses that do not parse.
std::string RedactPassword(std::string_view address);

// `s` escaped for a query component: letters, digits and "-_.~" stay, the
// space becomes '+', everything else %XX.
std::string QueryEscape(std::string_view s);
// "a=1&b=x+y": pairs sorted by name, names and values query-escaped; empty
// for an empty map.
std::string EncodeQuery(const std::map<std::string, std::string>& values);

}  // namespace tq::xnet
