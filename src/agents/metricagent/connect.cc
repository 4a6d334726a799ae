/*
 * Gathers credentials and tries them against the database until an attempt succeeds, the quit
 * signal ends a wait, or a failure is fatal. Each round starts from the credentials file, lays it
 * over what the backend returns, and falls back to the caller's base credentials when both are
 * empty. Root credentials pass through the driver's set-up and are stored in the backend before
 * the attempt. The fetch counter outlives the rounds and sets the delays, so a round that gives up
 * early is still paced by the next fetch. Without fetches the loop waits by itself or stops.
 */
#include "agents/metricagent/connect.h"

#include <vector>

#include "agents/common/current_error.h"
#include "agents/common/fatal.h"
#include "agents/common/logging_dsn.h"
#include "api-client/client.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace tq::metricagent {
namespace {

constexpr char kCredentialTypeHeader[] = "X-Tq-Meta-Credential-Type";

std::string Get(const Credentials& c, const std::string& key) {
  auto it = c.find(key);
  return it == c.end() ? std::string() : it->second;
}

std::string HeaderValue(const api_client::ApiResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.Header) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Copies `from` over `into`: the values of `from` win.
void MergeOver(Credentials& into, const Credentials& from) {
  for (const auto& [k, v] : from) into[k] = v;
}

// Reporting is best effort: without a client nothing is sent, and an error is at most logged, so a
// backend that is down cannot stop the connection loop.
void PostAssert(const ConnectEnv& env, bool passed, const std::string& severity, const std::string& message,
                bool log_failure) {
  if (!env.api) return;
  api_client::Assert a;
  a.CheckTs = ts::Now(*env.clock).Unix();
  a.Condition = "agent.db.connection";
  a.Message = message;
  a.Passed = passed;
  a.Severity = severity;
  api_client::Reply r = env.api->Asserts.Create({a});
  if (r.error && log_failure) log::Warnln("error sending connection assert:", r.error);
}

// The file credentials that apply to this host, and the source-list lines
// that say how they were found.
Credentials FileCredentials(const ConnectEnv& env, const CredsContainer& file, std::vector<std::string>& sources) {
  sources.push_back(Sprintf("[file] %d credentials", file.Len()));
  if (!env.binding.empty()) {
    for (const std::string& item : Split(env.binding, ',')) {
      HostPort hp;
      // True means the item could not be parsed. It is noted and skipped, so "bad,db1:3306" still
      // finds the entry for db1:3306; the first item with an entry ends the search.
      if (GetHostPortFromBinding(item, &hp.host, &hp.port)) {
        sources.push_back(Sprintf("invalid binding %q", item));
        continue;
      }
      Credentials m = file.GetCredsForHostPort(hp);
      if (!m.empty()) {
        sources.push_back(Sprintf("[file] binding %s:%s matches %s", hp.host, hp.port, CredsSummary(m)));
        return m;
      }
    }
  }
  Credentials any = file.GetCredsForHostPort(HostPort{});
  if (!any.empty()) sources.push_back("[file] using catch-all " + CredsSummary(any));
  return any;
}

class SilentReporter final : public ConnectReporter {
 public:
  void Retrying() override {}
  void Connected() override {}
  void Exit(bool, bool) override {}
};

}  // namespace

// Only a closed signal gives false. Running into the time limit is the normal end of the wait and
// gives true.
bool WaitOrQuit(Duration d, Signal& quit) {
  Unit u;
  return quit.RecvUntil(&u, After(d)) != ChanStatus::kClosed;
}

Duration FetchDelay(int attempt) {
  using std::chrono::seconds;
  if (attempt < 0) return Duration::zero();
  switch (attempt) {
    case 0:
      return seconds(5);
    case 1:
      return seconds(10);
    case 2:
      return seconds(30);
    default:
      return seconds(61);
  }
}

namespace internal {

bool connectLoop(const ConnectEnv& given, const std::string& host_type, const SetupFn& setup, const TryFn& try_once,
                 const Credentials& base, Signal& quit, Credentials* used) {
  // What a caller left out gets the plain behaviour.
  ConnectEnv env = given;
  if (!env.clock) env.clock = &RealClock();
  if (!env.wait) env.wait = WaitOrQuit;
  if (!env.fatal) env.fatal = [](int code, const std::string& m) { common::Fatalf(code, "%s", m); };
  if (!env.reporter) env.reporter = [] { return std::make_unique<SilentReporter>(); };

  // fetch_add returns the old value, hence the + 1: the first call gets 1. Without a counter each
  // call counts as the first.
  const int call = env.calls ? env.calls->fetch_add(1) + 1 : 1;
  std::unique_ptr<ConnectReporter> reporter = env.reporter();
  bool connected = false;
  // Reports the exit on every way out, also when a fatal hook throws. It holds `connected` by
  // reference to see its final value, and is declared after the reporter so that it is destroyed
  // before it.
  struct OnExit {
    ConnectReporter& r;
    const bool& connected;
    int call;
    ~OnExit() { r.Exit(connected, call == 1); }
  } on_exit{*reporter, connected, call};

  common::currentError fetch_errors("ConnectToDB: ", std::chrono::seconds(600), /*sticky=*/true, *env.clock);
  // Failed connection attempts are logged the same way, apart, so that a
  // credentials error and a connection error in turn do not both count as new.
  common::currentError connect_errors("ConnectToDB: ", std::chrono::seconds(600), /*sticky=*/true, *env.clock);

  // The file is read once per call.
  std::vector<std::string> file_sources;
  // Starts as an empty container and is replaced only by a successful read, so the lookup for the
  // API's host and port below needs no null check.
  std::unique_ptr<credsContainer> file = std::make_unique<credsContainer>();
  Credentials file_creds;
  if (!env.credentials_file.empty()) {
    Result<std::unique_ptr<credsContainer>> read = ReadCredentialsFile(env.credentials_file);
    if (!read.ok()) {
      file_sources.push_back(Sprintf("[file] %s", read.error().message()));
    } else {
      file = std::move(*read);
      if (file->Len() > 0) file_creds = FileCredentials(env, *file, file_sources);
    }
  }

  int attempt = -1;
  std::string last_logged_sources;
  for (;;) {
    // `attempt` leaves -1 with the first fetch, so the first round is no retry. With fetch_config
    // off it stays at -1 and Retrying is never reported.
    if (attempt >= 0) reporter->Retrying();
    std::vector<std::string> sources = file_sources;
    // A fresh copy each round, because a match on the API's host and port is merged into it and
    // must not leak into the next round.
    Credentials matched_file = file_creds;
    std::optional<Credentials> api_creds;

    if (env.fetch_config) {
      for (;;) {
        const Duration delay = FetchDelay(attempt);
        if (delay > Duration::zero() && !env.wait(delay, quit)) return false;
        // Counted before the client is checked, so the delays grow even without a backend.
        ++attempt;
        if (!env.api) break;
        api_client::ValueReply<Credentials> reply = env.api->Hosts.GetCredentials(env.host_id, host_type);
        if (!reply.error) {
          if (!reply.value.empty()) {
            Credentials got = std::move(reply.value);
            const std::string type = reply.response ? HeaderValue(*reply.response, kCredentialTypeHeader) : "";
            sources.push_back(Sprintf("[api] %s %s", type, CredsSummary(got)));
            got["source"] = type;
            // Keeps the backend's own db, since a file value may replace "db" further down.
            got["source_db"] = Get(got, "db");
            if (got.count("host") && !Get(got, "port").empty()) {
              const HostPort hp{got["host"], got["port"]};
              Credentials m = file->GetCredsForHostPort(hp);
              if (!m.empty()) {
                sources.push_back(Sprintf("[file] API %s:%s matches %s", hp.host, hp.port, CredsSummary(m)));
                MergeOver(matched_file, m);
              }
            }
            api_creds = std::move(got);
          }
          break;
        }
        const int status = reply.response ? reply.response->StatusCode : 0;
        if (status == 404 && !matched_file.empty()) {
          sources.push_back("[api] no creds");
          break;
        }
        fetch_errors.Update(
            reply.response ? Error::New(Sprintf("HTTP %d can't get credentials: %s", status, reply.error.message()))
                           : reply.error);
        // A 404 or 200 settles this round, and the attempt goes ahead with what there is. Other
        // failures fetch again at once in the inner loop: 500, 500, 200 costs waits of 5 and 10 s
        // but only one connection attempt.
        if (status == 404 || status == 200) break;
      }
    }

    Credentials gathered = api_creds.value_or(Credentials{});
    if (!matched_file.empty()) {
      MergeOver(gathered, matched_file);
      // One value from the file is enough to make the source "file", even when the rest came from
      // the backend. This also lifts the "environment" exemption from set-up below.
      gathered["source"] = "file";
    }
    Credentials creds = gathered.empty() ? base : gathered;

    if (Get(creds, "source") != "environment" && Get(creds, "root") == "true") {
      Result<Credentials> set_up = setup(creds, env.binding);
      if (!set_up.ok()) {
        log::Warnln("monitoring-user set-up failed:", set_up.error());
        PostAssert(
            env, false, "warn",
            Sprintf("Could not setup monitoring-user using provided root credentials: %s", set_up.error().message()),
            true);
        // Without backend fetches there is no back-off to pace the retries.
        if (!env.fetch_config && !env.wait(FetchDelay(0), quit)) return false;
        continue;
      }
      creds = std::move(*set_up);
      if (env.api) {
        api_client::Reply r = env.api->Hosts.SetCredentials(env.host_id, host_type, creds);
        const int status = r.response ? r.response->StatusCode : 0;
        if (r.error || (status != 200 && status != 204)) {
          log::Warnf("error setting monitoring user credentials in the API (http status %d): %v", status,
                     r.error ? r.error : Error::New(Sprintf("HTTP %d", status)));
          if (!env.fetch_config && !env.wait(FetchDelay(0), quit)) return false;
          // When storing fails, the new user is not tried. The round starts over, and set-up runs
          // again if root credentials turn up again.
          continue;
        }
      }
    }

    if (call == 1) {
      const std::string joined = Join(sources, ", ");
      if (joined != last_logged_sources) {
        log::Println("credentials sources:", joined);
        // Masks a copy, as `creds` itself still goes to the driver.
        Credentials masked = creds;
        if (auto it = masked.find("pass"); it != masked.end()) it->second = common::MaskedPassword(it->second);
        log::Debugf("base credentials: %#v", masked);
        last_logged_sources = joined;
      }
    }

    Credentials connected_with;
    const Error err = try_once(creds, env.binding, &connected_with);
    if (!err) {
      connected = true;
      reporter->Connected();
      PostAssert(env, true, "warn", "Connected to the database successfully.", false);
      *used = std::move(connected_with);
      return true;
    }

    const std::string failure =
        Sprintf("cannot connect to db @ {%s} + {%s} : %v", common::LoggingDSN(creds), env.binding, err);
    if (!env.fetch_config) {
      env.fatal(2, failure);
      return false;  // only when the fatal hook returns (tests)
    }
    connect_errors.Update(Error::New(failure));
    // Read from `gathered`, not `creds`, so base credentials never count as provided. Early on,
    // only gathered credentials from elsewhere than the environment are asserted; from 301 s of
    // uptime every failure is.
    const std::string source = Get(gathered, "source");
    if ((env.uptime && env.uptime() >= 301) || (!gathered.empty() && source != "environment")) {
      PostAssert(env, false, "crit",
                 gathered.empty() ? std::string("Did not find any credentials for connecting to the database.")
                                  : Sprintf("Could not connect to database using provided %s credentials: %s", source,
                                            err.message()),
                 true);
    }
  }
}

}  // namespace internal
}  // namespace tq::metricagent
