/*
 * Checks an option such as cpu/30s completely before touching anything, then loops: wait one
 * interval, take a profile, send it. The internal functions do the CPU and heap work, while thread
 * lists are made here. Closing the stop signal interrupts the wait and ends the loop, after which
 * heap profiling is stopped and the scratch directory removed.
 */
#include "agents/prof/prof.h"

#include <algorithm>

#include "agents/prof/profiler.h"
#include "base/duration.h"
#include "base/gofmt.h"
#include "log/log.h"
#include "port/fs.h"
#include "port/process.h"

namespace tq::prof {

namespace {

std::string ThreadList() {
  std::vector<port::ThreadInfo> threads = port::Threads();
  // Ordered by thread id, so that successive lists can be compared.
  std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) { return a.tid < b.tid; });
  std::string out = Sprintf("threads: %d\n", threads.size());
  for (const port::ThreadInfo& t : threads) out += Sprintf("%d %c %s\n", t.tid, t.state, t.name);
  return out;
}

}  // namespace

Error Profile(api_client::Client* client, uint64_t hostId, std::string_view agentName, std::string_view option,
              std::shared_ptr<Signal> stop, const Clock& clock) {
  const size_t slash = option.find('/');
  // Exactly one slash is accepted: "cpu" has none and "cpu/30s/x" has two, and both are refused.
  if (slash == std::string_view::npos || option.find('/', slash + 1) != std::string_view::npos) {
    return Errorf("prof: option '%s' isn't type/duration", option);
  }
  const std::string type(option.substr(0, slash));
  Result<Duration> interval = ParseDuration(option.substr(slash + 1));
  if (!interval.ok()) return Errorf("prof: bad duration in option '%s': %v", option, interval.error());
  // Also catches zero and negative durations. It runs before the type check, so "disk/0s" is
  // reported for its interval.
  if (*interval < kMinInterval) {
    return Errorf("prof: interval in option '%s' is below the minimum of %v", option, kMinInterval);
  }
  if (type != "cpu" && type != "heap" && type != "threads" && type != "block" && type != "mutex" &&
      type != "threadcreate") {
    return Errorf("prof: bad profile type in option '%s'", option);
  }
  if (type == "block" || type == "mutex" || type == "threadcreate") {
    return Errorf("prof: %s profiles are not available on this platform", type);
  }

  // The profilers write files of their own: into a directory nobody else
  // can predict or write to.
  Result<std::string> dir = port::MakePrivateDir("tq-prof-");
  if (!dir.ok()) return Errorf("prof: no scratch directory: %v", dir.error());
  // Cleans up on every return from here on. The files go first, because only an empty directory
  // can be removed.
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      if (Result<std::vector<std::string>> names = port::ListDir(path); names.ok()) {
        for (const std::string& n : *names) (void)port::Remove(path + "/" + n);
      }
      (void)port::Remove(path);
    }
  } removeDir{*dir};
  const std::string scratch = *dir + "/profile";
  if (type == "heap") {
    // Recording starts before the first wait, so the first snapshot covers the first interval.
    if (Error err = internal::StartHeap(scratch)) return Errorf("prof: error starting heap profile: %v", err);
  }
  log::Printf("will send %s profile every %v", type, *interval);
  Error result;
  for (;;) {
    Result<std::string> data = Error::New("no profile");
    if (type == "cpu") {
      const std::string path = scratch + ".cpu";
      if (Error err = internal::StartCPU(path)) {
        result = Errorf("prof: error starting CPU profile: %v", err);
        break;
      }
      const bool more = clock.SleepFor(*interval, stop.get());
      // Runs even when the wait was cut short: the profiler must be stopped and its file removed.
      // The partial profile is then discarded.
      data = internal::StopCPU(path);
      if (!more) break;
    } else {
      if (!clock.SleepFor(*interval, stop.get())) break;
      data = type == "heap" ? internal::HeapSnapshot() : Result<std::string>(ThreadList());
    }
    if (!data.ok()) {
      log::Warnln("error taking", type, "profile:", data.error());
      // The interval has already been waited out, so repeated failures cannot turn this into a
      // busy loop.
      continue;
    }
    if (api_client::Reply r = client->Agents.SendProfile(hostId, agentName, type, *data); r.error) {
      log::Warnln("error sending", type, "profile:", r.error);
    } else {
      log::Println("sent", type, "profile");
    }
  }
  // Must come before removeDir's destructor, while the directory with the profiler's dumps still
  // exists.
  if (type == "heap") internal::StopHeap(scratch);
  return result;
}

}  // namespace tq::prof
