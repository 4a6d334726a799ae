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

class driver final : public metricagent::Connector<vitessDB> {
 public:
  // Every request of the clients it makes ends when `cancel` closes (the
  // agent's quit signal); null: never.
  explicit driver(std::string binding_http, std::shared_ptr<Signal> cancel = nullptr)
      : binding_http_(std::move(binding_http)), cancel_(std::move(cancel)) {}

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
  std::shared_ptr<Signal> cancel_;
};

}  // namespace tq::vitess
