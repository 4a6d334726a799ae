// The printable form of database credentials: everything a reader needs to
// recognise the connection, never the password.
#pragma once

#include <map>
#include <string>

namespace tq::common {

// "user:****@host:port/db" from the credential keys "user", "pass", "host",
// "port" and "db"; the password shows as "****" when set and "***" when empty
// or absent.
std::string LoggingDSN(const std::map<std::string, std::string>& creds);

// The mask that stands for a password: "****" for a non-empty one, "***" for
// an empty one.
inline const char* MaskedPassword(const std::string& pass) { return pass.empty() ? "***" : "****"; }

}  // namespace tq::common
