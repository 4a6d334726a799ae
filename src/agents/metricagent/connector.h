// The database driver contract of the connection loop (connect.h).
//
// A driver knows how to reach one kind of database server: which credentials
// type the backend keeps for it, how to prepare a monitoring user from root
// credentials, and how to make one connection attempt. `Conn` is the client
// type the driver hands out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/metricagent/credentials.h"
#include "base/error.h"

namespace tq::metricagent {

// The outcome of one connection attempt: a connection and the credentials it
// uses on success; the error (no connection, no credentials) on failure.
template <class Conn>
struct Attempt {
  std::shared_ptr<Conn> conn;
  Error err;
  std::optional<Credentials> creds;
};

template <class Conn>
class Connector {
 public:
  virtual ~Connector() = default;
  // The host type of the backend's credentials resource ("vitess").
  virtual std::string HostType() const = 0;
  // Uses root credentials to create or prepare a monitoring user; returns
  // the credentials to use from then on. Error texts must not carry secrets.
  virtual Result<Credentials> SetupUser(const Credentials& creds, std::string_view binding) = 0;
  // One attempt. Error texts must not carry secrets.
  virtual Attempt<Conn> TryConnecting(const Credentials& creds, std::string_view binding) = 0;
};

}  // namespace tq::metricagent
