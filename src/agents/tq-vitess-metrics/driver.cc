#include "agents/tq-vitess-metrics/driver.h"

namespace tq::vitess {

metricagent::Attempt<vitessDB> driver::TryConnecting(const metricagent::Credentials& creds, std::string_view) {
  Result<std::shared_ptr<vitessDB>> db = TryConnectingTo(binding_http_);
  if (!db.ok()) return {nullptr, db.error(), std::nullopt};
  return {std::move(*db), Error(), creds};
}

}  // namespace tq::vitess
