// The event reporter: forwards agent events to the backend, sending "common"
// event types at most once per re-send period.
//
// An event of an ordinary type is sent as soon as it arrives. An event of a
// common type (the re-sent types, such as "Database Connection Error")
// becomes the pending event of its type, replacing an unsent one; on each
// tick a pending event is sent if more than the re-send period has passed
// since its type was last sent, and dropped otherwise (not delayed). When the
// tick queue closes, all pending events are sent and the reporter returns.
// Nothing is retried; failures are logged at WARN.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api-client/client.h"
#include "base/chan.h"
#include "base/duration.h"
#include "core/polytick/polytick.h"

namespace tq::eventreporter {

// Adds `type` to the process-wide set of re-sent event types. Any task.
void AddCommonEventType(std::string type);
bool IsCommonEventType(std::string_view type);

// Runs until the tick queue is closed, then closes `done` (if given). `events`
// may be closed earlier (or be null); ticks are served until the end.
void ReportEvents(api_client::EventsService& client, Chan<api_client::Event>* events, polytick::TickChan* ticks,
                  Duration resendPeriod, std::shared_ptr<Signal> done = nullptr);

}  // namespace tq::eventreporter
