// The connection loop's environment in the running agent.
#include "agents/common/fatal.h"
#include "agents/dbagent/options.h"
#include "agents/metricagent/connect.h"
#include "agents/metricagent/framework_link.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/startup.h"

namespace tq::metricagent {

ConnectEnv DefaultConnectEnv() {
  // Shared by all environments made here, so the numbering runs through the whole process and only
  // its first connection call counts as call 1.
  static std::atomic<int> calls{0};
  ConnectEnv env;
  env.api = API();
  env.host_id = dbagent::Opts().host_id;
  env.fetch_config = Opts().fetch_config;
  env.credentials_file = Opts().credentials_file;
  env.binding = Opts().binding;
  env.uptime = fw::Uptime;
  env.wait = WaitOrQuit;
  env.fatal = [](int code, const std::string& message) { common::Fatalf(code, "%s", message); };
  // A copy for the lambda to capture by value, since `env` is a local and the reporter is created
  // after this function has returned.
  const uint64_t host_id = env.host_id;
  env.reporter = [host_id] { return fw::NewConnectReporter(host_id); };
  env.calls = &calls;
  return env;
}

}  // namespace tq::metricagent
