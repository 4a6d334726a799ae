/*
 * Finds the first aggregator address that accepts a probe and hands it to the text or binary
 * sender loop. The check-in starts before the selection, so time spent on retries belongs to the
 * task as well.
 */
#include "agents/common/aggregator/send.h"

#include <thread>

#include "core/aggregator/client.h"
#include "log/log.h"

namespace tq::common::aggregator {
namespace {

using tq::aggregator::Client;

Error probe(const std::string& uri) {
  Result<std::unique_ptr<Client>> c = tq::aggregator::NewClient("auto", uri);
  if (!c.ok()) return c.error();
  // The write result is held until after the close, whose own outcome does not count.
  Result<size_t> n = (*c)->Write("");
  (void)(*c)->Close();
  return n.ok() ? Error() : n.error();
}

}  // namespace

std::optional<std::string> SelectURI(const std::vector<std::string>& uris, const Options& options) {
  const Clock& clock = options.clock != nullptr ? *options.clock : RealClock();
  // Taken once for the whole list, so a slow first URI uses up the time of those after it.
  const SteadyTime start = clock.Monotonic();
  for (const std::string& uri : uris) {
    for (;;) {
      const Error err = probe(uri);
      if (!err) {
        log::Printf("Using aggregator URI %s", uri);
        return uri;
      }
      // Tested after the probe, so even with the budget spent a URI gets its one try.
      if (err.message() == tq::aggregator::kErrSocketTypeNotSupported ||
          clock.Monotonic() - start >= kSelectBudget) {
        log::Printf("Ignoring aggregator URI %s: %v", uri, err);
        break;
      }
      if (options.sleep) {
        options.sleep(kRetryPause);
      } else {
        std::this_thread::sleep_for(kRetryPause);
      }
    }
  }
  return std::nullopt;
}

void SendToAggregator(const std::vector<std::string>& uris, bool binary, std::string_view agentName,
                      telemetry::Queue* samples, Chan<int>* done, const Options& options) {
  std::function<void()> endCheckin;
  if (options.startCheckin) endCheckin = options.startCheckin(std::string(kCheckinName));
  // Ends the check-in on a normal return and on an exception alike. It refers to endCheckin, which
  // must therefore be declared first.
  struct Ender {
    std::function<void()>& end;
    ~Ender() {
      if (end) end();
    }
  } ender{endCheckin};

  const std::optional<std::string> uri = SelectURI(uris, options);
  if (!uri) log::Fatalf("No valid aggregator URIs");
  static const log::Logger kLogger;
  if (binary) {
    tq::aggregator::SendGobsToAggregator(samples, done, *uri, agentName, &kLogger, options.sender);
  } else {
    tq::aggregator::SendToAggregator(samples, done, *uri, agentName, &kLogger, options.sender);
  }
}

}  // namespace tq::common::aggregator
