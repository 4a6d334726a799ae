/*
 * Turns the option sources into settled settings and running services. ConfigInit walks through
 * numbered steps in which later ones rely on values settled earlier, and reports fatal failures
 * through the exits in its hooks. The client, ticker and tag syncer it creates are kept in one
 * process-wide record, from which the accessors serve the rest of the agent. The host type and
 * shutdown function must be in that record beforehand, because ConfigInit reads both. Small
 * separate functions hold the rules for derived values.
 */
#include "agents/metricagent/startup.h"

#include <map>
#include <mutex>
#include <vector>

#include "agents/common/path.h"
#include "agents/dbagent/options.h"
#include "agents/dbagent/tag_lists.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/robust.h"
#include "agents/metricagent/sample_settings.h"
#include "agents/signals/signals.h"
#include "agents/sys/ps/ps.h"
#include "api-client/client.h"
#include "base/gofmt.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/digest/settings.h"
#include "log/log.h"
#include "port/panic.h"
#include "security-gateway/client/client.h"
#include "xnet/netsetup.h"

namespace tq::metricagent {
namespace {

// The state behind the accessors. The mutex guards the setters and the handing out of the shared
// pointers; HostType and API read without it and therefore rely on their values being settled
// before tasks start.
struct Globals {
  std::mutex mu;
  std::string host_type;
  fw::ShutdownFunc shutdown;
  std::unique_ptr<api_client::Client> api;
  std::shared_ptr<polytick::Ticker> ticker;
  std::shared_ptr<tags::Syncer> syncer;
  // Clients of earlier runs (tests) stay alive: tasks may still use them.
  std::vector<std::unique_ptr<api_client::Client>> retired;
};

// Never deleted, so tasks that outlive main's static objects can still use the record.
Globals& G() {
  static Globals* g = new Globals();
  return *g;
}

// Compares whole words and respects case: "db" matches neither "DB" nor "dbname".
bool Contains(const config::StringSlice& list, std::string_view word) {
  for (const std::string& s : list) {
    if (s == word) return true;
  }
  return false;
}

}  // namespace

void SetHostType(std::string type) {
  std::lock_guard<std::mutex> lock(G().mu);
  G().host_type = std::move(type);
}
// Returns a reference into the record without a lock, so SetHostType must not run while a caller
// is reading it.
const std::string& HostType() { return G().host_type; }

void SetShutdownFunction(fw::ShutdownFunc fn) {
  std::lock_guard<std::mutex> lock(G().mu);
  G().shutdown = std::move(fn);
}

// The record keeps ownership. A pointer obtained earlier stays valid after another ConfigInit,
// because the replaced client is moved to the retired list.
api_client::Client* API() { return G().api.get(); }
std::shared_ptr<polytick::Ticker> SharedTicker() {
  std::lock_guard<std::mutex> lock(G().mu);
  return G().ticker;
}
std::shared_ptr<tags::Syncer> HostTagSyncer() {
  std::lock_guard<std::mutex> lock(G().mu);
  return G().syncer;
}

// Takes a snapshot of the options, so it belongs after ConfigInit: before that the client is null,
// and dyn-sample-text may still be on.
FeatureSettings FrameworkFeatureSettings(const std::string& agent_name) {
  const Options& o = Opts();
  FeatureSettings s;
  s.agentName = agent_name;
  s.hostId = dbagent::Opts().host_id;
  s.client = API();
  s.disableSampling = o.disable_sampling;
  s.disableSamplingText = o.disable_sampling_text;
  s.dynSampleText = o.dyn_sample_text;
  s.queryCommentPattern = o.query_comment_pattern;
  // Tests for the client, not for the option: an address given while sampling or sample text is
  // disabled yields false, because step 33 then creates no client.
  s.securityGateway = SecurityGatewayClient() != nullptr;
  return s;
}

void ClampSampleLengths(int64_t& max_sample_length, int64_t& max_important_sample_length) {
  const auto clamp = [](int64_t& v) {
    if (v < 1 || v > kMaxSampleLength) v = kMaxSampleLength;
  };
  clamp(max_sample_length);
  clamp(max_important_sample_length);
  // Must follow both clamps. For 0 and 1000 the first has become 63488 by now and the second is
  // raised to it; compared beforehand, the second would have stayed at 1000.
  if (max_important_sample_length < max_sample_length) max_important_sample_length = max_sample_length;
}

// Zero selects the longest digest, not an empty one: 0 and 70000 both give 65000, while 1024 is
// kept.
int64_t ClampDigestLength(int64_t n) {
  return n < 1 || n > digest::kMaxMaxDigestLength ? digest::kMaxMaxDigestLength : n;
}

// With host 42 and type "vitess", "/etc/%t/%h.json" becomes "/etc/vitess/42.json".
std::string ReplaceCredentialsPlaceholders(std::string path, uint64_t host_id, const std::string& host_type) {
  path = ReplaceAll(std::move(path), "%h", std::to_string(host_id));
  return ReplaceAll(std::move(path), "%t", host_type);
}

// Works directly on the process-wide options, so each adjustment here is what later readers see.
// The exits must not return: step 32, for example, uses its result straight after the failure
// check.
void ConfigInit(config::Config& cfg, const StartupHooks& hooks) {
  const common::StartupExits& exits = hooks.exits;
  Options& o = Opts();
  dbagent::Options& q = dbagent::Opts();

  // 1. The process's pseudo-random source seeds itself from the operating
  // system's secure source at first use, which is at least as good as a seed
  // from the clock.
  (void)DefaultRandom().Uint64();

  // 2.
  if (cfg.Name.empty()) throw Panic("Config not set");

  // 3-8. Both option tables, parsing, help-secret, license, log level, host id.
  RegisterOptions(cfg, o);
  // The framework options have to be registered by now, because this call parses the sources. The
  // host id below can be read only after it.
  dbagent::ConfigInit(cfg, exits);
  const std::string& name = cfg.Name;
  const std::string version = cfg.Version.str();
  // A copy, so that the backend calls, log name and lock keep using one id whatever step 13 writes
  // into the options.
  const uint64_t host_id = q.host_id;

  // 9.
  if (o.api_token.empty()) exits.Fatal(3, "api-token flag required.");

  // 10. No pinning: the kernel places the tasks (a cgroup quota bounds them
  // if the operator wants that).

  // 11.
  api_client::SetBaseURL(o.api_uri);
  {
    std::lock_guard<std::mutex> lock(G().mu);
    if (G().api) G().retired.push_back(std::move(G().api));
    G().api = api_client::NewClient(o.api_token);
  }
  api_client::Client& api = *G().api;
  // No backend call outlives the shutdown (the shutdown event has its own).
  api.SetCancel(signals::Stopping());

  // 12.
  if (Error err = xnet::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs)) {
    exits.Fatal(4, "bad proxy: " + err.message());
  }

  // 13. The remote configuration fills what no local source has set.
  if (o.fetch_config) {
    api_client::ValueReply<std::map<std::string, std::string>> remote = api.Agents.GetConfig(host_id, name);
    if (remote.error) exits.Fatal(7, "failed to get config from the API: " + remote.error.message());
    // Removed before the merge, so the backend cannot turn this option on.
    remote.value.erase("dyn-sample-text");
    // The source name "api" reappears in the report of step 22. Merging comes before the clamps,
    // the dry-run switch and the log set-up, so remote values for those options take effect as
    // well.
    cfg.SetMultipleWithSource("api", remote.value);
  }

  // 14.
  ClampSampleLengths(q.max_sample_length, q.max_important_sample_length);

  // 15.
  api.SetReadOnly(q.dry_run);

  // 16. Log target.
  if (o.log_type == "file") {
    // Agent "a" on host 42 writes to "a_42.log", so several agents can share one log directory.
    const std::string path = common::JoinPath({o.log_dir, Sprintf("%s_%d.log", name, host_id)});
    logfile::Options lo;
    // The option counts in millions: 10 becomes 10000000.
    lo.MaxSize = o.log_max_size * 1000000;
    lo.MaxBackups = static_cast<int>(o.log_max_backups);
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    if (Error err = log::UseLogfile(path, &lo)) exits.Fatal(1, err.message());
  } else if (o.log_type == "syslog") {
    exits.Fatal(1, "syslog unsupported");
  } else if (o.log_type != "stderr") {
    exits.Fatal(1, "illegal value for --log-type: " + o.log_type);
  }
  // Applied again although parsing has already set a level, because the remote configuration may
  // have changed it since.
  log::SetLevel(q.log_level);
  api.Log = log::Logger{};

  // 17. One instance per agent and host, unless the supervisor runs us.
  if (!fw::IsSupervisorChild()) {
    // The lock name joins agent and host id, such as "a_42", so different agents on one host do
    // not exclude each other.
    if (Error err = fw::LockProcess(o.lock_dir, Sprintf("%s_%d", name, host_id))) {
      // A lock held by another process gets a status of its own, which tells it apart from a lock
      // that could not be taken for other reasons.
      if (err.Is(ErrorCode::kBusy)) exits.Exit(5, "another instance appears to be running");
      exits.Fatal(1, "cannot take the single-instance lock: " + err.message());
    }
  }

  // 18.
  if (o.tags_sync_mode != "merge" && o.tags_sync_mode != "mirror") {
    exits.Fatal(1, Sprintf("Illegal value for --tags-sync-mode: %q", o.tags_sync_mode));
  }

  // 19.
  log::Printf("%s version %s on host %d starting (binding %s), sending to %v and %s", name, version, host_id, o.binding,
              o.aggr_uri.Items(), o.api_uri);

  // 20.
  if (o.dyn_sample_text) {
    // Cleared in the options themselves, so the feature settings copied later carry false.
    o.dyn_sample_text = false;
    log::Println("RT signals unsupported; ignoring dyn-sample-text");
  }

  // 21.
  if (hooks.start_signals) {
    // A hook replaces the handler entirely; the registered shutdown function is then not handed
    // on.
    hooks.start_signals();
  } else {
    fw::ShutdownFunc shutdown;
    {
      std::lock_guard<std::mutex> lock(G().mu);
      // Copied under the lock and used after its release, so the handler's start does not run
      // while the mutex is held.
      shutdown = G().shutdown;
    }
    fw::StartSignalHandler(&api, host_id, name, version, std::move(shutdown));
  }

  // 22. Secrets are masked by the report itself.
  if (o.fetch_config) {
    std::map<std::string, api_client::ConfigElem> report;
    for (const auto& [opt, cur] : cfg.CurrentConfig()) {
      api_client::ConfigElem e;
      e.Value = cur.Value;
      e.Source = cur.Source;
      e.Sensitive = cur.Sensitive;
      report.emplace(opt, std::move(e));
    }
    api_client::Reply r = api.Agents.ReportConfig(host_id, name, std::move(report));
    // Only a warning, unlike a failed fetch: the settings are already complete, and the agent can
    // run without having reported them.
    if (r.error) log::Warnf("can't report config to API: %s", r.error);
  }

  // 23.
  if (!o.profiling.empty()) fw::StartProfiling(&api, host_id, name, o.profiling);

  // 24.
  fw::CheckinStartup(name, version, cfg.BuildVersion, &api, host_id);

  // 25.
  o.aggr_uri.Items() = common::ReplacePathPartSlice(o.aggr_uri.Items(), "{RUNDIR}", o.run_dir);

  // 26.
  SetRobustOptions(o.robust_rate, o.robust_timeout);

  // 27.
  sampleTextWhitelist().Clear();
  if (!o.sample_text_whitelist.empty()) {
    ParsedQueryIDs parsed = ParseSampleTextWhitelist(o.sample_text_whitelist);
    if (parsed.err) log::Warnln("Ignoring sample-text-whitelist due to error:", parsed.err);
    // Ids read before a bad item are still entered: "7, zz, 9" logs the warning and allows 7.
    for (uint64_t id : parsed.ids) sampleTextWhitelist().Set(id, true);
  }

  // 28.
  if (!o.binding.empty()) {
    // A value that does not parse is left as given. One with a namespace ends the start-up, and
    // otherwise the parsed list is written back in its string form.
    if (std::optional<ps::Bindings> b = ps::ParseBindings(o.binding, /*resolve=*/false)) {
      if (!b->Namespace.empty()) exits.Fatal(1, "invalid binding namespace " + o.binding);
      o.binding = config::StringSlice(b->Bind).String();
    }
  }

  // 29.
  o.max_digest_length = ClampDigestLength(o.max_digest_length);
  // The clamp has limited the value to 65000, so the narrowing to int loses nothing.
  digest::SetMaxDigestLength(static_cast<int>(o.max_digest_length));

  // 30.
  digest::SetStopwords(q.digest_stopwords.Items());
  digest::SetTagDelimiters(q.tag_delimiters);
  digest::SetDenylistedTags(q.tag_denylist.Items());
  digest::SetAllowlistedTags(q.tag_allowlist.Items());
  // Receives the same two lists as the digest settings, so both apply one tag policy.
  dbagent::SetQueryTagLists(q.tag_denylist.Items(), q.tag_allowlist.Items());
  // Denying one of these three tags also switches off the metrics built on it. The flags are only
  // ever turned on here, so one already set by its option stays set.
  if (Contains(q.tag_denylist, "db")) {
    log::Println("Disabling 'db' query tag metrics");
    q.disable_db_metrics = true;
  }
  if (Contains(q.tag_denylist, "user")) {
    log::Println("Disabling 'user' query tag metrics");
    q.disable_user_metrics = true;
  }
  if (Contains(q.tag_denylist, "origin")) {
    log::Println("Disabling 'origin' query tags metrics");
    q.disable_caller_metrics = true;
  }

  // 31.
  if (Error err = digest::SetColumnStripRegexp(o.strip_columns_regexp)) {
    exits.Fatal(1, Sprintf("Invalid strip-columns-regexp regexp %q : %v", o.strip_columns_regexp, err));
  }
  // Expressions for single verbs are set after the general one above. The entries refer to the
  // option strings instead of copying them.
  const struct {
    const char* option;
    const std::string& value;
    const char* verb;
  } per_verb[] = {
      {"strip-columns-regexp-insert", o.strip_columns_regexp_insert, "insert"},
      {"strip-columns-regexp-select", o.strip_columns_regexp_select, "select"},
      {"strip-columns-regexp-update", o.strip_columns_regexp_update, "update"},
  };
  for (const auto& v : per_verb) {
    // Without an expression of its own, a verb gets no call here, and only the general setting has
    // been made.
    if (v.value.empty()) continue;
    if (Error err = digest::SetColumnStripRegexp(v.value, {v.verb})) {
      exits.Fatal(1, Sprintf("Invalid %s regexp %q : %v", v.option, v.value, err));
    }
  }
  if (!o.digest_protect_regexp.empty()) {
    if (Error err = digest::SetPreserveLiteralRegexp(o.digest_protect_regexp)) {
      exits.Fatal(1, Sprintf("Invalid digest-protect-regexp regexp %q : %v", o.digest_protect_regexp, err));
    }
  }

  // 32.
  Result<CommentRestriction> comments = NewCommentRestriction(o.query_comment_pattern);
  if (!comments.ok()) {
    exits.Fatal(1, Sprintf("Invalid query-comment-pattern regexp %q : %v", o.query_comment_pattern, comments.error()));
  }
  SetQueryCommentRestriction(std::move(*comments));

  // 33.
  SetSecurityGatewayClient(nullptr);
  // The order gives the precedence: disabled sampling wins over disabled text, and both win over
  // the gateway. The client was reset just above, so in the first two cases none is left over from
  // an earlier run.
  if (o.disable_sampling) {
    log::Println("Sampling is disabled: Samples will not be sent to the API");
  } else if (o.disable_sampling_text) {
    log::Println("Sample text is disabled: Samples will have text stripped before they are sent to the API");
  } else if (!o.security_gateway.empty()) {
    log::Println("Sample text will be sent to Security Gateway at", o.security_gateway);
    client::SetBaseURL(o.security_gateway);
    std::unique_ptr<client::Client> gateway = client::NewClient("");
    // Tied to the same stop signal as the backend client, so gateway calls do not outlive the
    // shutdown either.
    gateway->SetCancel(signals::Stopping());
    SetSecurityGatewayClient(std::move(gateway));
  }

  // 34.
  Result<pattern::PatternFilter> filter = pattern::New(o.query_whitelist_pattern, o.query_blacklist_pattern);
  // Built even when sampling is disabled, so a bad pattern ends the start-up in that case too.
  if (!filter.ok()) exits.Fatal(1, filter.error().message());
  SetSamplePatternFilter(std::move(*filter));

  // 35.
  if (!o.credentials_file.empty()) {
    // Uses the type given to SetHostType; if none was set, "%t" is replaced by nothing.
    o.credentials_file = ReplaceCredentialsPlaceholders(o.credentials_file, host_id, HostType());
  }

  // 36.
  std::shared_ptr<polytick::Ticker> ticker = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1));
  std::shared_ptr<tags::Syncer> syncer =
      tags::NewSyncer(host_id, ticker->Subscribe("TagSyncer"), &api.Hosts, o.tags_sync_mode);
  {
    // Both are published together once the syncer has subscribed. Until then a first run's
    // accessors return null.
    std::lock_guard<std::mutex> lock(G().mu);
    G().ticker = ticker;
    G().syncer = syncer;
  }

  // 37.
  if (!o.host_tags.empty()) {
    // All configured tags travel as additions in a single payload. The source is closed after the
    // send because nothing else will come from it.
    api_client::TagsPayload payload;
    for (const std::string& tag : o.host_tags) payload.Additions.push_back(api_client::Tag{tag, ""});
    log::Println("Host tagged as:", o.host_tags.Items());
    std::shared_ptr<tags::PayloadChan> source = syncer->AddSource("HostTags");
    source->Send(std::move(payload));
    source->Close();
  }
}

}  // namespace tq::metricagent
