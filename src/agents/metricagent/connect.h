// The connection loop: gathers credentials, connects to the monitored
// database server through its driver, and keeps trying until it succeeds or
// is told to quit.
//
// Credentials come from the credentials file (option credentials-file, see
// credentials.h) and, with option fetch-config, from the backend's
// credentials resource for the host; file values win. Credentials marked
// "root" are first turned into a monitoring user by the driver and stored in
// the backend. Every outcome is reported: the check-in "connectToDB", the
// feature "DB Connection", and an "agent.db.connection" assertion.
//
// Retries (fetch-config on): each backend fetch after the first waits 5, 10,
// 30 and then 61 seconds, and the wait ends at once when the quit signal is
// closed, which makes ConnectToDB return without a connection. With
// fetch-config off a failed attempt ends the process with exit status 2.
//
// Secrets: passwords never reach a log line, an error text or an assertion;
// credentials are shown as summaries of their keys and connection texts with
// the password masked.
//
// Runs in the task that calls it and may wait indefinitely.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agents/metricagent/connector.h"
#include "agents/metricagent/credentials.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/duration.h"

namespace tq::api_client {
class Client;
}

namespace tq::metricagent {

// Where the loop reports its state: the check-in "connectToDB" and the
// feature "DB Connection". One reporter per ConnectToDB call.
class ConnectReporter {
 public:
  virtual ~ConnectReporter() = default;
  // A retry begins: check-in "Unfinished"; feature SetupRequired, severity
  // error, "Can't connect to DB; check credentials".
  virtual void Retrying() = 0;
  // Connected: check-in "OK"; feature Ok.
  virtual void Connected() = 0;
  // The call returns (or ends the process): the check-in exits; after the
  // first call connected, an immediate check-in is sent from a task of its own.
  virtual void Exit(bool connected, bool first_call) = 0;
};

// What the loop reads and what it calls out to. `DefaultConnectEnv` fills it
// from the agent's options and framework; tests set their own. Functions left
// empty mean: the real clock, WaitOrQuit, common::Fatalf, no reporting.
struct ConnectEnv {
  api_client::Client* api = nullptr;  // none: no backend credentials, no assertions
  uint64_t host_id = 0;
  bool fetch_config = true;
  std::string credentials_file;  // placeholders already replaced; empty: no file
  std::string binding;
  const Clock* clock = &RealClock();
  // Seconds since the process started.
  std::function<uint32_t()> uptime;
  // Waits `d`; false when `quit` was closed first.
  std::function<bool(Duration d, Signal& quit)> wait;
  // Logs the message at FATAL and ends the process with `code`; never returns
  // normally.
  std::function<void(int code, const std::string& message)> fatal;
  // Creates the reporter of one call (the check-in is started here).
  std::function<std::unique_ptr<ConnectReporter>()> reporter;
  // Numbers the calls; only call 1 logs its credential sources and sends the
  // extra check-in.
  std::atomic<int>* calls = nullptr;
};

ConnectEnv DefaultConnectEnv();

// Waits `d`; false, at once, when `quit` is closed first.
bool WaitOrQuit(Duration d, Signal& quit);

// The delay before a backend fetch, by the number of fetches made so far
// minus one (-1 before the first): none, then 5, 10, 30 s, then 61 s.
Duration FetchDelay(int attempt);

template <class Conn>
struct Connection {
  std::shared_ptr<Conn> conn;  // absent: the quit signal ended the loop
  Credentials creds;           // from the successful attempt
};

namespace internal {
using SetupFn = std::function<Result<Credentials>(const Credentials&, std::string_view)>;
// Returns the attempt's error; on success (nil) fills `used`.
using TryFn = std::function<Error(const Credentials&, std::string_view, Credentials* used)>;
// True when connected.
bool connectLoop(const ConnectEnv& env, const std::string& host_type, const SetupFn& setup, const TryFn& try_once,
                 const Credentials& base, Signal& quit, Credentials* used);
}  // namespace internal

// Connects through `connector`, starting from `base` credentials when neither
// the file nor the backend gives any. Returns when connected or when `quit`
// is closed while waiting (no connection); may end the process (status 2).
template <class Conn>
Connection<Conn> ConnectToDB(Connector<Conn>& connector, const Credentials& base, Signal& quit, const ConnectEnv& env) {
  Connection<Conn> out;
  const internal::SetupFn setup = [&connector](const Credentials& c, std::string_view b) {
    return connector.SetupUser(c, b);
  };
  const internal::TryFn try_once = [&connector, &out](const Credentials& c, std::string_view b, Credentials* used) {
    Attempt<Conn> a = connector.TryConnecting(c, b);
    if (!a.conn) return a.err ? a.err : Error::New("no connection");
    out.conn = std::move(a.conn);
    *used = a.creds.value_or(Credentials{});
    return Error();
  };
  if (!internal::connectLoop(env, connector.HostType(), setup, try_once, base, quit, &out.creds)) out.conn.reset();
  return out;
}

template <class Conn>
Connection<Conn> ConnectToDB(Connector<Conn>& connector, const Credentials& base, Signal& quit) {
  return ConnectToDB(connector, base, quit, DefaultConnectEnv());
}

}  // namespace tq::metricagent
