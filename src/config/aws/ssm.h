// A small client of the cloud provider's parameter store: one call,
// GetParametersByPath, over HTTPS with the JSON protocol, signed with the
// version-4 signing of sigv4.h.
//
// The request goes through the process-wide HTTP transport (xnet) unless a
// transport is given. Errors: transport failures as the transport reports
// them; a service error as
//   GetParametersByPath "/app/": AccessDeniedException: not allowed (400 Bad Request)
// an answer without content as "unexpected EOF" (kUnexpectedEOF); an answer
// that is not the expected JSON as a decoding error. No call is retried.
//
// Safe for use from one task at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/aws/shared_config.h"

namespace tq::xnet {
class Transport;
}

namespace tq::config::aws {

struct Parameter {
  std::string Name;
  std::optional<std::string> Value;
};

struct ParametersPage {
  std::vector<Parameter> Parameters;
  std::string NextToken;  // empty on the last page
};

class SsmClient {
 public:
  // `transport` and `clock` default to the process-wide ones and must outlive
  // the client.
  explicit SsmClient(ClientConfig cfg, xnet::Transport* transport = nullptr, const Clock* clock = nullptr);

  // One page of the parameters under `path`.
  Result<ParametersPage> GetParametersByPath(std::string_view path, bool recursive, bool with_decryption,
                                             std::string_view next_token);

  const ClientConfig& config() const { return cfg_; }

  static constexpr Duration kTimeout = std::chrono::seconds(30);
  // A page holds at most ten parameters of a few kilobytes each.
  static constexpr int64_t kMaxPageBody = 1 << 20;

 private:
  ClientConfig cfg_;
  xnet::Transport* transport_;
  const Clock* clock_;
  std::string host_;  // the endpoint's host[:port], as signed and sent
};

}  // namespace tq::config::aws
