// Database credentials from a local file, looked up by host and port.
//
// The file (option credentials-file) is one JSON object in either form:
//
//   {"user": "mon", "pass": "...", "host": "10.0.0.5", "port": "3306"}
//       one set of credentials for every host and port ("*:*");
//   {"10.0.0.5:3306": {"user": "a", ...}, "*:*": {"user": "b", ...}}
//       one set per "host:port" key, where "*" in either part matches any.
//
// Credential values are secrets: no error text or printable form here ever
// contains one (parse errors name the byte offset or the key, summaries name
// only the keys).
#pragma once

#include <compare>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tq::metricagent {

// Credential keys with meaning: "user", "pass", "host", "port", "db", "root"
// ("true" asks the connector to set up a monitoring user), "source" (where
// the credentials came from) and "source_db".
using Credentials = std::map<std::string, std::string>;

struct HostPort {
  std::string host;  // "*" matches any host
  std::string port;  // "*" matches any port
  friend auto operator<=>(const HostPort&, const HostPort&) = default;
};

class CredsContainer {
 public:
  virtual ~CredsContainer() = default;
  // The most specific entry that matches (see credsContainer); empty when none does.
  virtual Credentials GetCredsForHostPort(const HostPort& hp) const = 0;
  virtual size_t Len() const = 0;
  // The entries' keys and credential summaries, never the values.
  virtual std::string String() const = 0;
};

class credsContainer final : public CredsContainer {
 public:
  credsContainer() = default;
  explicit credsContainer(std::map<HostPort, Credentials> credentials) : credentials_(std::move(credentials)) {}

  // Entries whose host equals the asked host or where either side is "*",
  // and likewise for the port, are candidates; the one with the fewest fields
  // matched through "*" wins, and among equals the first in (host, port)
  // order. An empty host and port find only the "*:*" entry.
  Credentials GetCredsForHostPort(const HostPort& hp) const override;
  size_t Len() const override { return credentials_.size(); }
  std::string String() const override;

 private:
  std::map<HostPort, Credentials> credentials_;
};

// Splits "host:port" at its last ':' and trims blanks from both parts.
// Errors: "unexpected ','" (a ',' anywhere), "expected ':'" (no ':' after the
// first byte, or ':' at the end), "extra spaces" (a part empty after
// trimming).
Error GetHostPortFromBinding(std::string_view text, std::string* host, std::string* port);

// The credentials of a file's content. White space around it is ignored; an
// empty content holds no credentials. Errors: "invalid json (does not start
// with '{')", a JSON syntax error (with its byte offset), a value of the
// wrong kind, or "invalid host:port %q (%s)" for a bad key. On an error the
// container is empty.
Result<std::unique_ptr<credsContainer>> ParseCredentials(std::string_view content);

// ParseCredentials of the file at `path`, or the read error.
Result<std::unique_ptr<credsContainer>> ReadCredentialsFile(const std::string& path);

// "(db,host,pass,port,user*)": the keys in order, "*" after those whose value
// is empty.
std::string CredsSummary(const Credentials& creds);

}  // namespace tq::metricagent
