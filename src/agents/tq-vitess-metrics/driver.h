// The Vitess driver of the connection loop (metricagent::ConnectToDB): the
// health check of the Vitess process's HTTP endpoint is the connection.
//
// The endpoint has no users, so the credentials pass through unchanged and
// the address is always the one given at construction (option
// binding-http), whatever the credentials or the binding say.
#pragma once

#include <string>
#include <string_view>

#include "agents/metricagent/connector.h"
#include "agents/tq-vitess-metrics/connect.h"

namespace tq::vitess {

// `text` with the password of `address` (scheme://user:password@host:port)
// replaced by "....", also where it stands quoted.
std::string maskAddressPassword(std::string text, std::string_view address);

class driver final : public metricagent::Connector<vitessDB> {
 public:
  explicit driver(std::string binding_http) : binding_http_(std::move(binding_http)) {}

  std::string HostType() const override { return "vitess"; }
  Result<metricagent::Credentials> SetupUser(const metricagent::Credentials& creds, std::string_view) override {
    return creds;
  }
  // TryConnectingTo(binding-http): the client and the credentials unchanged
  // on success; the error alone on failure, with the address's password
  // masked.
  metricagent::Attempt<vitessDB> TryConnecting(const metricagent::Credentials& creds, std::string_view) override;

 private:
  std::string binding_http_;
};

}  // namespace tq::vitess
