/*
 * Keeps one status entry per task name and posts them all to the backend as a check-in. A handle's
 * status call goes through checkinState::Set, which takes the handle's lock, then through the
 * internal Update, which takes the registry lock and writes the entry; Send later copies the
 * entries out under that second lock. A watched task also has a Watch loop, which shares the
 * handle's state and records Timeout when lastTs grows too old. Setup must run before Send, which
 * otherwise only logs a warning.
 */
#include "agents/checkin/checkin.h"

#include <ctime>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/gofmt.h"
#include "base/hash.h"
#include "base/task.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "port/panic.h"
#include "port/process.h"

namespace tq::checkin {

namespace internal {

// Must be owned by a shared_ptr, because Start calls shared_from_this. Handles and watchers keep
// it alive after the public Registry is gone.
struct Registry : std::enable_shared_from_this<Registry> {
  explicit Registry(Options o) : clock(o.clock ? o.clock : &RealClock()), sleep(std::move(o.sleep)) {
    if (!sleep) sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  }

  uint32_t NowSecond() const { return ts::Now(*clock).Unix(); }

  std::string Update(const std::string& name, std::string_view status, std::string_view event) {
    std::lock_guard<std::mutex> lock(mu);
    std::string stored(status);
    // The previous status is read and the new one written under one lock, so no other update can
    // slip between them.
    if (status == kExited) {
      auto it = tasks.find(name);
      const std::string_view previous = it == tasks.end() ? std::string_view() : std::string_view(it->second.Status);
      if (previous.empty() || previous == kOK || previous == kStarted || previous == kExitedOK) {
        stored = kExitedOK;
      } else if (previous == kWarn || previous == kExitedWarn) {
        stored = kExitedWarn;
      } else {
        stored = kExited;
      }
    }
    // Replaces the whole entry, event text included: an Error with a message followed by an exit
    // leaves the event empty.
    tasks[name] = api_client::AgentTaskStatus{name, stored, std::string(event), NowSecond()};
    return stored;
  }

  State Start(const std::string& name, Duration timeout);
  void Watch(std::shared_ptr<checkinState> s, Duration timeout);

  const Clock* clock;
  std::function<void(Duration)> sleep;

  mutable std::mutex mu;  // the registry lock: guards everything below
  std::unordered_map<std::string, api_client::AgentTaskStatus> tasks;
  api_client::AgentStatus status;
  std::string agentName;
  api_client::Client* client = nullptr;
};

// One per Start call, not per name: starting a name again after its exit gives a fresh handle with
// `exited` false, writing to the same entry.
struct checkinState {
  checkinState(std::string n, std::shared_ptr<Registry> r) : name(std::move(n)), reg(std::move(r)) {}

  // The set-state step.
  void Set(std::string_view status, std::string_view event) {
    std::lock_guard<std::mutex> lock(mux);
    if (exited) throw Panic("checkin " + std::string(status) + " for exited " + name);
    const std::string stored = reg->Update(name, status, event);
    // A zero lastTs means unwatched and has to stay zero; otherwise the change restarts the
    // timeout.
    if (lastTs != Time{}) lastTs = reg->clock->Now();
    // Tests the requested status, since the stored one may be ExitedOK or ExitedWarn. Set before
    // the callback, so it holds even if that throws.
    if (status == kExited) exited = true;
    if (cb) cb(stored);
  }

  const std::string name;
  const std::shared_ptr<Registry> reg;
  std::mutex mux;  // guards the fields below and serialises state changes
  Time lastTs{};   // last state change; the zero time when no timeout is watched
  std::function<void(const std::string&)> cb;
  bool exited = false;
};

State Registry::Start(const std::string& name, Duration timeout) {
  log::Debugln("checkin start for", name);
  auto s = std::make_shared<checkinState>(name, shared_from_this());
  Update(name, kStarted, "");
  if (timeout > Duration::zero()) {
    {
      std::lock_guard<std::mutex> lock(s->mux);
      // Must be set before the handle is returned and the watcher started: Set refreshes lastTs
      // only when it is non-zero, and Watch measures from it.
      s->lastTs = clock->Now();
    }
    Go("checkin.watch", [self = shared_from_this(), s, timeout] { self->Watch(s, timeout); });
  }
  return State(s);
}

// Sleeps until the timeout could first expire, then looks again. With a 10 s timeout and a report
// at 4 s, it wakes at 10, finds 6 s elapsed, sleeps 4 more and records Timeout at 14 if nothing
// else came. It ends only once `exited` is set, noticed after the current sleep.
void Registry::Watch(std::shared_ptr<checkinState> s, Duration timeout) {
  std::unique_lock<std::mutex> lock(s->mux);
  bool timedOut = false;
  Time lastWarning{};
  Duration pause = timeout;
  while (!s->exited) {
    // The lock is dropped while sleeping, or Set would block for the whole pause; hence `exited`
    // is tested again after relocking.
    lock.unlock();
    sleep(pause);
    lock.lock();
    if (s->exited) break;
    const Time now = clock->Now();
    const Duration elapsed = now - s->lastTs;
    const bool timedOutNow = elapsed >= timeout;
    if (timedOutNow) {
      if (!timedOut) {
        // Calls Update directly: Set would lock the mutex already held here, and would refresh
        // lastTs and so end the very timeout being recorded.
        const std::string stored = Update(s->name, kTimeout, "");
        if (s->cb) s->cb(stored);
      }
      // lastWarning is kept when the task recovers, so one that lapses repeatedly is held to the
      // same warning rate.
      if (now - lastWarning > Duration(59999999999)) {
        log::Warnln("checkin timeout for", s->name);
        lastWarning = now;
      }
      // Once overdue, timeout minus elapsed is zero or negative and would make the loop spin.
      pause = timeout;
    } else {
      pause = timeout - elapsed;
    }
    timedOut = timedOutNow;
  }
}

}  // namespace internal

bool State::CondOk(bool ok) {
  if (ok) s_->Set(kOK, "");
  return ok;
}
void State::Error(std::string_view message) { s_->Set(kError, message); }
void State::Exit() {
  // Error is stored first because Update picks the exit status from the previous one; straight
  // after OK, the failed task would end as ExitedOK.
  if (std::uncaught_exceptions() > 0) s_->Set(kError, "");
  s_->Set(kExited, "");
}
std::string State::Get() const {
  std::lock_guard<std::mutex> lock(s_->reg->mu);
  auto it = s_->reg->tasks.find(s_->name);
  return it == s_->reg->tasks.end() ? std::string() : it->second.Status;
}
const std::string& State::Name() const { return s_->name; }
void State::Ok() { s_->Set(kOK, ""); }
void State::Subscribe(std::function<void(const std::string&)> callback) {
  std::lock_guard<std::mutex> lock(s_->mux);
  s_->cb = std::move(callback);
}
void State::Unfinished(std::string_view message) { s_->Set(kUnfinished, message); }
void State::Warn(std::string_view message) { s_->Set(kWarn, message); }

ExitGuard::~ExitGuard() noexcept(false) {
  if (std::uncaught_exceptions() > uncaught_) {
    // A failure is unwinding the task: record it, and never let a second
    // failure from here end the process before the runner sees the first.
    try {
      s_.Exit();
    } catch (...) {
    }
    return;
  }
  // Throws Panic when the task has already recorded its exit, which is why the destructor is
  // noexcept(false).
  s_.Exit();
}

Registry::Registry(Options options) : r_(std::make_shared<internal::Registry>(std::move(options))) {}
Registry::~Registry() = default;

void Registry::Setup(std::string agentName, std::string version, std::string_view buildDescription,
                     api_client::Client* client) {
  const size_t blank = buildDescription.rfind(' ');
  std::lock_guard<std::mutex> lock(r_->mu);
  r_->agentName = std::move(agentName);
  r_->client = client;
  r_->status.Pid = port::Pid();
  r_->status.Version = std::move(version);
  r_->status.Started = r_->NowSecond();
  r_->status.Ts = r_->status.Started;
  // "v1 abc" has its last blank at index 2 and gives "abc"; "abc" and " abc" both give an empty
  // revision.
  r_->status.Sha =
      blank != std::string_view::npos && blank > 0 ? std::string(buildDescription.substr(blank + 1)) : std::string();
}

std::string Registry::Update(const std::string& name, std::string_view status, std::string_view event) {
  return r_->Update(name, status, event);
}

void Registry::Send(uint64_t hostId) {
  api_client::AgentStatus st;
  std::string agent;
  api_client::Client* client;
  {
    // Copies everything under the lock and makes the request after releasing it, so tasks can
    // still record statuses while the backend is slow.
    std::lock_guard<std::mutex> lock(r_->mu);
    r_->status.Ts = r_->NowSecond();
    st = r_->status;
    st.Tasks.reserve(r_->tasks.size());
    for (const auto& [name, t] : r_->tasks) st.Tasks.push_back(t);
    agent = r_->agentName;
    client = r_->client;
  }
  if (client == nullptr) {
    log::Warnln("checkin failed:", "no API client (checkin.Setup not called)");
    return;
  }
  api_client::Reply r =
      client->Agents.CheckIn(hostId, agent, st.Pid, st.Version, st.Started, st.Sha, st.Ts, std::move(st.Tasks));
  if (r.response && r.response->StatusCode != 200) {
    log::Println("checkin failed with http status", r.response->StatusCode, r.response->Status);
  } else if (r.error) {
    log::Warnln("checkin failed:", r.error);
  } else {
    log::Println("checkin OK");
  }
}

uint32_t CheckinSalt(std::string_view apiToken, uint64_t hostId) {
  return static_cast<uint32_t>(Md5First64(Sprintf("%s:%d", apiToken, hostId)));
}

uint32_t NextCheckin(uint32_t nowUnix, uint32_t salt) {
  // The minute after the one holding `nowUnix`, also when `nowUnix` is its
  // first second: otherwise a check-in made at second 0 of a minute could be
  // followed by another within the same minute.
  const uint32_t minute = (nowUnix / 60 + 1) * 60;
  // With nowUnix 125, minute is (2 + 1) * 60 = 180 and the result lies in 180 to 239; 120 gives
  // the same range.
  return ts::Ts(minute).RandomlyWithinNext(60, salt).Unix();
}

namespace {

std::string UtcText(uint32_t unix) {
  const std::time_t t = unix;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm));
}

}  // namespace

void Registry::SendLoop(std::string_view apiToken, uint64_t hostId, polytick::TickChan* ticks) {
  const uint32_t salt = CheckinSalt(apiToken, hostId);
  uint32_t next = 0;
  while (std::optional<Time> tick = ticks->Recv()) {
    const uint32_t tickSecond = static_cast<uint32_t>(UnixSeconds(*tick));
    // Zero marks that nothing was sent yet, so the first tick passes.
    if (next != 0 && tickSecond < next) continue;
    Send(hostId);
    // Computed from the clock after Send, not from the tick, so a slow request counts from when it
    // finished. A failed check-in waits for this second too.
    next = NextCheckin(r_->NowSecond(), salt);
    log::Debugln("\tCheckin done! Go again at", UtcText(next));
  }
}

State Registry::StartWithTimeout(const std::string& name, Duration timeout) { return r_->Start(name, timeout); }

std::vector<api_client::AgentTaskStatus> Registry::Tasks() const {
  std::lock_guard<std::mutex> lock(r_->mu);
  std::vector<api_client::AgentTaskStatus> out;
  for (const auto& [name, t] : r_->tasks) out.push_back(t);
  return out;
}

std::optional<api_client::AgentTaskStatus> Registry::Task(const std::string& name) const {
  std::lock_guard<std::mutex> lock(r_->mu);
  auto it = r_->tasks.find(name);
  if (it == r_->tasks.end()) return std::nullopt;
  return it->second;
}

api_client::AgentStatus Registry::Status() const {
  std::lock_guard<std::mutex> lock(r_->mu);
  // The Tasks list in this copy is empty, because Send fills only its own copy.
  return r_->status;
}

Registry& Default() {
  static Registry* r = new Registry();  // lives for the whole process, also during exit
  return *r;
}

void Setup(std::string agentName, std::string version, std::string_view buildDescription, api_client::Client* client) {
  Default().Setup(std::move(agentName), std::move(version), buildDescription, client);
}
std::string Update(const std::string& name, std::string_view status, std::string_view event) {
  return Default().Update(name, status, event);
}
void Send(uint64_t hostId) { Default().Send(hostId); }
void SendLoop(std::string_view apiToken, uint64_t hostId, polytick::TickChan* ticks) {
  Default().SendLoop(apiToken, hostId, ticks);
}
State StartWithTimeout(const std::string& name, Duration timeout) { return Default().StartWithTimeout(name, timeout); }

namespace {

api_client::Event AgentEvent(uint64_t hostId, std::string type, std::string message, const Clock& clock) {
  api_client::Event e;
  e.Start = static_cast<uint32_t>(UnixSeconds(clock.Now()));
  e.UUID = uuid::Rand();
  e.Host = hostId;
  e.Type = std::move(type);
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

}  // namespace

void SendStartupEvent(api_client::Client* client, uint64_t hostId, std::string_view agentName, std::string_view version,
                      const Clock& clock) {
  api_client::Event e =
      AgentEvent(hostId, "Agent Startup", Sprintf("%s starting version %s", agentName, version), clock);
  // A null client short-circuits to the failure log, so Create is not called on it.
  if (client == nullptr || client->Events.Create(e).error) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
}

bool SendShutdownEvent(api_client::Client* client, uint64_t hostId, std::string_view message, const Clock& clock) {
  log::Println("sending shutdown event");
  if (client == nullptr) {
    log::Println("could not send shutdown event:", "no API client");
    return false;
  }
  api_client::Event e = AgentEvent(hostId, "Agent Shutdown", std::string(message), clock);
  if (api_client::Reply r = client->Events.Create(e); r.error) {
    log::Println("could not send shutdown event:", r.error);
    return false;
  }
  return true;
}

}  // namespace tq::checkin
