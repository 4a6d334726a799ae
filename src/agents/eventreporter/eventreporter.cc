/*
 * Multiplexes an event queue and a tick queue in one loop. Events of a common type wait in a
 * per-type report until a tick decides on them; others are sent from the loop directly. The set of
 * common types is shared and locked, while the reports belong to the running loop and need no
 * lock.
 */
#include "agents/eventreporter/eventreporter.h"

#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "log/log.h"

namespace tq::eventreporter {

namespace {

std::mutex g_mu;
// The transparent comparator lets find take a string_view without building a string.
std::set<std::string, std::less<>> g_common;

struct report {
  std::optional<api_client::Event> pending;
  Time lastSent{};
};

void send(api_client::EventsService& client, api_client::Event& e) {
  if (api_client::Reply r = client.Create(e); r.error) {
    log::Warnln("error sending event to API:", r.error);
  } else {
    log::Printf("created event %s/%d (%s)", e.UUID, e.Start, e.Type);
  }
}

}  // namespace

void AddCommonEventType(std::string type) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_common.insert(std::move(type));
}

bool IsCommonEventType(std::string_view type) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_common.find(type) != g_common.end();
}

void ReportEvents(api_client::EventsService& client, Chan<api_client::Event>* events, polytick::TickChan* ticks,
                  Duration resendPeriod, std::shared_ptr<Signal> done) {
  std::unordered_map<std::string, report> reports;
  for (;;) {
    RecvCase<api_client::Event> event(events);
    RecvCase<Time> tick(ticks);
    if (Select({&event, &tick}) == 0) {
      if (!event.ok) {
        // A closed queue would be ready on every pass; null takes it out of the Select.
        events = nullptr;  // closed: only ticks from now on
        continue;
      }
      api_client::Event& e = *event.value;
      if (IsCommonEventType(e.Type)) {
        // The key is looked up before the assignment moves e's contents away.
        reports[e.Type].pending = std::move(e);
      } else {
        send(client, e);
      }
      continue;
    }
    const bool closed = !tick.ok;
    const Time now = closed ? Time{} : *tick.value;
    for (auto& [type, r] : reports) {
      if (!r.pending) continue;
      if (closed || now - r.lastSent > resendPeriod) {
        send(client, *r.pending);
        r.lastSent = now;
      }
      // Only the event goes; the entry stays, because lastSent must outlive it.
      r.pending.reset();
    }
    if (closed) break;
  }
  if (done) done->Close();
}

}  // namespace tq::eventreporter
