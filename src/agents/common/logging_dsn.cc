/*
 * Fills a fixed pattern from map lookups, masking the password first.
 */
#include "agents/common/logging_dsn.h"

#include "base/gofmt.h"

namespace tq::common {

std::string LoggingDSN(const std::map<std::string, std::string>& creds) {
  // A missing key reads as empty: an empty map gives ":***@:/".
  const auto get = [&creds](const char* key) -> std::string {
    auto it = creds.find(key);
    return it == creds.end() ? std::string() : it->second;
  };
  return Sprintf("%s:%s@%s:%s/%s", get("user"), MaskedPassword(get("pass")), get("host"), get("port"), get("db"));
}

}  // namespace tq::common
