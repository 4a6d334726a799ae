#include "agents/tq-vitess-metrics/driver.h"

#include "base/gofmt.h"
#include "base/strings.h"

namespace tq::vitess {

metricagent::Attempt<vitessDB> driver::TryConnecting(const metricagent::Credentials& creds, std::string_view) {
  Result<std::shared_ptr<vitessDB>> db = TryConnectingTo(binding_http_, cancel_);
  if (!db.ok()) {
    // An address that fails validation is quoted whole in the error.
    return {nullptr, Error::New(db.error().code(), maskAddressPassword(db.error().message(), binding_http_)),
            std::nullopt};
  }
  return {std::move(*db), Error(), creds};
}

}  // namespace tq::vitess
