#include "core/signals/signals.h"

#include <memory>
#include <mutex>

#include "base/chan.h"
#include "port/panic.h"

namespace tq::signals {

namespace {

std::mutex g_mu;  // the signals lock
std::shared_ptr<Chan<Sig>> g_queue;

}  // namespace

void HandleStandardSignals(const std::function<void(Sig)>& handler) {
  std::shared_ptr<Chan<Sig>> queue;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_queue) throw Panic("HandleStandardSignals called twice");
    queue = MakeChan<Sig>(1);
    // Routed before the queue is published: once SelfInterrupt works, so do
    // the signals from outside.
    if (Error err = port::NotifyStopSignals([queue](Sig s) { (void)queue->TrySend(s); })) {
      throw Panic("cannot route stop signals: " + err.message());
    }
    g_queue = queue;
  }
  for (;;) {
    std::optional<Sig> s = queue->Recv();
    if (s) handler(*s);
  }
}

bool Routed() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_queue != nullptr;
}

bool SelfInterrupt() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_queue && g_queue->TrySend(Sig::kInterrupt) == ChanStatus::kOk;
}

}  // namespace tq::signals
