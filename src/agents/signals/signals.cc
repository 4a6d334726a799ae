/*
 * Runs a shutdown that must end in time whatever hangs. One shared signal announces the stop, two
 * tasks then send the event and run the caller's cleanup, and a select loop collects their results
 * until a single deadline. The tasks report through shared heap state, because either may still be
 * running when the loop gives up. What is known by then becomes one log line, and the process
 * ends.
 */
#include "agents/signals/signals.h"

#include <atomic>
#include <memory>

#include "agents/checkin/checkin.h"
#include "base/chan.h"
#include "base/gofmt.h"
#include "base/task.h"
#include "log/log.h"
#include "port/panic.h"
#include "port/process.h"

namespace tq::signals {

void Progress::Set(std::string stage) {
  SetPrinter([stage = std::move(stage)] { return stage; });
}

void Progress::SetPrinter(std::function<std::string()> printer) {
  std::lock_guard<std::mutex> lock(mu_);
  printer_ = std::move(printer);
}

// Copies the printer under the lock but calls it after releasing it, so a printer that is slow,
// throws or uses this same slot cannot block a writer or deadlock.
std::string Progress::Print() const {
  std::function<std::string()> p;
  {
    std::lock_guard<std::mutex> lock(mu_);
    p = printer_;
  }
  return p ? p() : "<nil>";
}

namespace {

// What the cleanup task leaves for the handler. Shared, as the task may
// outlive a handler that timed out.
struct Cleanup {
  Progress progress;
  std::shared_ptr<Signal> done = MakeSignal();
  std::atomic<bool> panicked{false};
  std::atomic<bool> clean{false};
};

}  // namespace

std::shared_ptr<Signal> Stopping() {
  static auto* stopping = new std::shared_ptr<Signal>(MakeSignal());
  return *stopping;
}

std::string Shutdown(Sig sig, api_client::Client* client, uint64_t hostId, const std::string& agentName,
                     const std::string& version, const ShutdownFunc& shutdown, const ShutdownOptions& options) {
  const SteadyTime deadline = After(options.bound);
  const std::string sigName(port::StopSignalName(sig));
  Stopping()->Close();

  std::shared_ptr<Signal> eventDone = MakeSignal();
  auto eventSent = std::make_shared<std::atomic<bool>>(false);
  const Clock* clock = options.clock ? options.clock : &RealClock();
  // The event goes out on a copy of the client that the stop leaves alone.
  std::shared_ptr<api_client::Client> detached;
  // The smaller limit wins: a bound of 300 ms gives the event 300 ms, not 4500.
  if (client != nullptr) detached = client->Detached(std::min(kShutdownEventTimeout, options.bound));
  Go("shutdown.event", [eventDone, eventSent, detached, hostId, clock,
                        message = Sprintf("%s %s stopped: signal received (%s)", agentName, version, sigName)] {
    // The result is stored before the signal closes, so the loop reads the final value once it
    // wakes.
    eventSent->store(checkin::SendShutdownEvent(detached.get(), hostId, message, *clock));
    eventDone->Close();
  });

  auto cleanup = std::make_shared<Cleanup>();
  if (shutdown) {
    Go("shutdown.cleanup", [cleanup, shutdown, sig] {
      try {
        cleanup->clean = shutdown(sig, cleanup->progress);
      } catch (...) {
        cleanup->panicked = true;
        const Recovered r = DescribeFailure(std::current_exception());
        log::Printf("EXIT CLEANUP PANIC: %v\n%s", r.value, r.stack);
      }
      // Stands after the try block so that it is reached on both paths, with the flags already
      // written.
      cleanup->done->Close();
    });
  }

  std::string eventTag = "[event:timeout]";
  std::string extraTag;
  bool eventPending = true;
  bool cleanupPending = static_cast<bool>(shutdown);
  while (eventPending || cleanupPending) {
    // A finished source is passed as null from then on. Its closed signal would stay ready and
    // could be chosen again and again.
    RecvCase<Unit> event(eventPending ? eventDone.get() : nullptr);
    RecvCase<Unit> cleaned(cleanupPending ? cleanup->done.get() : nullptr);
    // The deadline is absolute, so a second round does not start the bound afresh.
    TimerCase timer(deadline);
    const int chosen = Select({&event, &cleaned, &timer});
    if (chosen == 0) {
      if (eventSent->load()) eventTag = "[event:sent]";
      eventPending = false;
    } else if (chosen == 1) {
      // The panic flag is tested first: after a throw `clean` is still false and would read as
      // dirty.
      extraTag = cleanup->panicked ? "[extra:panic]" : cleanup->clean ? "[extra:clean]" : "[extra:dirty]";
      cleanupPending = false;
    } else {
      if (cleanupPending) {
        extraTag = "[extra:timeout:";
        try {
          // If this throws, nothing has been appended yet, and the tag becomes
          // "[extra:timeout:panic]".
          extraTag += cleanup->progress.Print();
        } catch (...) {
          extraTag += "panic";
        }
        extraTag += "]";
      }
      break;
    }
  }

  std::string line = Sprint(agentName, " version ", version, " exiting on ", sigName, " ", eventTag);
  if (!extraTag.empty()) line += " " + extraTag;
  log::Println{line};
  if (options.exit) {
    options.exit(0);
  } else {
    port::Exit(0);
  }
  return line;
}

void HandleStandardSignals(api_client::Client* client, uint64_t hostId, std::string agentName, std::string version,
                           ShutdownFunc shutdown) {
  HandleStandardSignals([=](Sig sig) { Shutdown(sig, client, hostId, agentName, version, shutdown); });
}

}  // namespace tq::signals
