// The host-variables uploader.
//
// Variables (name to value) arrive on a queue and are sent to the backend
// (`HostsService::ReportVariables`) after a short settling delay: each update
// arms the uploader's ticker subscription so that the next tick comes 5 s
// later and, should that send fail, later ones every 300 to 899 s (a random
// period, drawn again at each arming, so that many agents do not retry in
// step). After ten armings further updates no longer push the send back.
// With `changesOnly`, a value equal to the last one taken for its name is
// skipped; the last values are shared by every uploader of the process.
//
// The task reports through the check-in "SendVarsToAPI" (no timeout): OK
// after a send or an idle tick, Error after a failed send, its exit on every
// way out. It ends when the queue is closed and nothing is pending, or when
// the ticker closes its queue (logging what stays unsent).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "agents/checkin/checkin.h"
#include "api-client/client.h"
#include "base/chan.h"
#include "base/random.h"
#include "core/polytick/polytick.h"

namespace tq::sendstuff {

using Vars = std::map<std::string, std::string>;

// Seams for tests: the random source of the periods (null: the process's)
// and the check-in registry (null: the process's).
struct VarsOptions {
  Random* random = nullptr;
  checkin::Registry* checkins = nullptr;
};

void SendVarsToAPI(Chan<Vars>* vars, api_client::HostsService& client, uint64_t hostId, polytick::Ticker& ticker,
                   bool changesOnly, const VarsOptions& options = {});

}  // namespace tq::sendstuff
