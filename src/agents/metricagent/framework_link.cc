#include "agents/metricagent/framework_link.h"

#include "log/log.h"

// Stand-ins while the framework modules are not linked in: every call is a
// no-op that lets start-up continue.
namespace tq::metricagent::fw {

bool IsSupervisorChild() { return false; }
Error LockProcess(const std::string&, const std::string&) { return Error(); }
void StartSignalHandler(api_client::Client*, uint64_t, const std::string&, const std::string&, ShutdownFunc) {}
void CheckinStartup(const std::string&, const std::string&, const std::string&, api_client::Client*, uint64_t) {}
void SetRobustOptions(double, Duration) {}
std::optional<Bindings> ParseBindings(std::string_view) { return std::nullopt; }
void StartProfiling(api_client::Client*, uint64_t, const std::string&, const std::string&) {}

namespace {
class NoSyncer final : public TagSyncer {
 public:
  void SendOnce(const std::string&, api_client::TagsPayload) override {}
};
class NoReporter final : public ConnectReporter {
 public:
  void Retrying() override {}
  void Connected() override {}
  void Exit(bool, bool) override {}
};
}  // namespace

std::shared_ptr<TagSyncer> NewTagSyncer(uint64_t, std::shared_ptr<polytick::Subscriber>, api_client::Client*,
                                        const std::string&) {
  return std::make_shared<NoSyncer>();
}
std::unique_ptr<ConnectReporter> NewConnectReporter(uint64_t) { return std::make_unique<NoReporter>(); }
uint32_t Uptime() { return 0; }

}  // namespace tq::metricagent::fw
