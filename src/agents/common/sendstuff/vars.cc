/*
 * Runs one loop that waits on two queues, variables and ticks. Incoming maps are merged into
 * pending, and a tick sends all of it in one report; pending is cleared only after success, so
 * failed values go out with a later tick. The subscription's period is the timer: zero while idle,
 * set when new values are taken. The last values are shared under g_mu, which is not held during a
 * send.
 */
#include "agents/common/sendstuff/vars.h"

#include <mutex>

#include "log/log.h"

namespace tq::sendstuff {

namespace {

std::mutex g_mu;  // the variables lock
std::map<std::string, std::string>& LastSent() {
  // Never freed, so it stays valid for tasks still running while statics are destroyed. Access it
  // with g_mu held.
  static auto* m = new std::map<std::string, std::string>();
  return *m;
}

constexpr char kName[] = "SendVarsToAPI";

// Gives the subscription up on every way out of the task.
struct Unsubscriber {
  std::shared_ptr<polytick::Subscriber> sub;
  ~Unsubscriber() { sub->Unsubscribe(); }
};

}  // namespace

void SendVarsToAPI(Chan<Vars>* vars, api_client::HostsService& client, uint64_t hostId, polytick::Ticker& ticker,
                   bool changesOnly, const VarsOptions& options) {
  Random& random = options.random ? *options.random : DefaultRandom();
  checkin::State cs = (options.checkins ? *options.checkins : checkin::Default()).StartWithTimeout(kName, {});
  checkin::ExitGuard exit(cs);
  // Declared after the guard and so destroyed before it: the subscription is gone by the time the
  // guard runs.
  Unsubscriber unsub{ticker.Subscribe(kName)};
  unsub.sub->SetPeriod(0, 0);  // paused until variables arrive
  polytick::TickChan* ticks = unsub.sub->C();

  Vars pending;
  int armCount = 0;
  bool hammerLogged = false;
  for (;;) {
    RecvCase<Vars> in(vars);
    RecvCase<Time> tick(ticks);
    if (Select({&in, &tick}) == 0) {
      if (!in.ok) {
        if (pending.empty()) return;
        vars = nullptr;  // wait for the tick that sends them
        continue;
      }
      bool taken = false;
      {
        std::lock_guard<std::mutex> lock(g_mu);
        for (auto& [name, value] : *in.value) {
          // Recorded on arrival, not after the send. A repeat of a value whose send failed may be
          // skipped, because pending still holds it.
          auto [it, inserted] = LastSent().try_emplace(name, value);
          if (!inserted) {
            if (changesOnly && it->second == value) continue;
            it->second = value;
          }
          pending[name] = value;
          taken = true;
        }
      }
      if (taken && armCount < 10) {
        if (armCount == 9 && !hammerLogged) {
          hammerLogged = true;
          if (pending.size() < 50) {
            log::Printf("SendVarsToAPI hammered by %v", pending);
          } else {
            log::Printf("SendVarsToAPI hammered by %d vars", pending.size());
          }
        }
        // With r = 100 the period is 400 and the second argument 395, which leaves 5 ticks.
        const int64_t r = random.Int63n(600);
        unsub.sub->SetPeriod(r + 300, r + 295);  // next tick in about 5 s, then every 300 to 899 s
        ++armCount;
      }
      continue;
    }

    if (!tick.ok) {
      if (!pending.empty()) log::Warnln("exiting SendVarsToAPI with", pending.size(), "unsent variables");
      return;
    }
    if (!pending.empty()) {
      log::Printf("sending %d variables to API", pending.size());
      api_client::Reply r = client.ReportVariables(hostId, pending);
      std::string failure;
      if (r.response && r.response->StatusCode != 200) {
        failure = Sprint(r.response->StatusCode, " ", r.response->Status);
      } else if (r.error) {
        failure = r.error.message();
      }
      if (!failure.empty()) {
        cs.Error(failure);
        log::Warnln("error sending variables:", failure);
        // Lets new updates arm again, which brings the retry forward.
        armCount = 0;
        continue;  // retried on the next tick of the current period
      }
    }
    unsub.sub->SetPeriod(0, 0);
    cs.Ok();
    pending.clear();
    // A null queue means it was closed, so this send was the last.
    if (vars == nullptr) return;
    armCount = 0;
  }
}

}  // namespace tq::sendstuff
