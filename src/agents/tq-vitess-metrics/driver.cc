#include "agents/tq-vitess-metrics/driver.h"

#include "base/gofmt.h"
#include "base/strings.h"

namespace tq::vitess {

std::string maskAddressPassword(std::string text, std::string_view address) {
  const size_t scheme = address.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = address.find_first_of("/?#", start);
  const std::string_view authority = address.substr(start, end == std::string_view::npos ? end : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return text;
  const std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos || colon + 1 == userinfo.size()) return text;
  const std::string pass(userinfo.substr(colon + 1));
  // As written, and as a quoted text shows it (without its quotes).
  const std::string quoted = Quote(pass);
  text = ReplaceAll(std::move(text), std::string_view(quoted).substr(1, quoted.size() - 2), "....");
  text = ReplaceAll(std::move(text), pass, "....");
  return text;
}

metricagent::Attempt<vitessDB> driver::TryConnecting(const metricagent::Credentials& creds, std::string_view) {
  Result<std::shared_ptr<vitessDB>> db = TryConnectingTo(binding_http_);
  if (!db.ok()) {
    // An address that fails validation is quoted whole in the error.
    return {nullptr, Error::New(db.error().code(), maskAddressPassword(db.error().message(), binding_http_)),
            std::nullopt};
  }
  return {std::move(*db), Error(), creds};
}

}  // namespace tq::vitess
