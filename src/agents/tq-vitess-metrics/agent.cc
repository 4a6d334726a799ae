#include "agents/tq-vitess-metrics/agent.h"

#include <filesystem>

#include "agents/checkin/checkin.h"
#include "agents/common/aggregator/send.h"
#include "agents/common/fatal.h"
#include "agents/common/sendstuff/vars.h"
#include "agents/dbagent/options.h"
#include "agents/dbagent/sample_stats.h"
#include "agents/dbagent/tags.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/features/features.h"
#include "agents/metricagent/connect.h"
#include "agents/metricagent/features.h"
#include "agents/metricagent/intake.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/robust.h"
#include "agents/metricagent/sample_settings.h"
#include "agents/metricagent/significant.h"
#include "agents/metricagent/sniffer.h"
#include "agents/metricagent/startup.h"
#include "agents/metricagent/upload.h"
#include "agents/prof/prof.h"
#include "agents/sys/sys.h"
#include "agents/tq-vitess-metrics/build_info.h"
#include "agents/tq-vitess-metrics/cluster.h"
#include "agents/tq-vitess-metrics/debug_vars.h"
#include "agents/tq-vitess-metrics/driver.h"
#include "agents/tq-vitess-metrics/explain.h"
#include "agents/tq-vitess-metrics/id.h"
#include "agents/tq-vitess-metrics/querystats.h"
#include "agents/tq-vitess-metrics/release.h"
#include "base/task.h"
#include "core/digest/digest.h"
#include "core/digest/mysql/mysql.h"
#include "core/signals/signals.h"
#include "log/log.h"
#include "xnet/url.h"

namespace tq::vitess {

namespace {

using namespace std::chrono_literals;

// Runs `body` as a supervised task with a check-in of the task's name, ended
// on every way out.
void GoRobustWithCheckin(const std::string& name, std::function<void(checkin::State&)> body) {
  metricagent::GoRobust(name, [name, body = std::move(body)] {
    checkin::State cs = checkin::StartWithTimeout(name, 0s);
    checkin::ExitGuard exit(cs);
    body(cs);
  });
}

// The two features of this agent; their states follow the tasks behind them.
struct AgentFeatures {
  features::Feature queryMetrics;
  features::Feature explainSamples;
};

// Registers the framework features, then the two of this agent.
AgentFeatures initFeatures(polytick::Ticker& ticker, bool offhost, bool explains) {
  metricagent::InitFeatures(&ticker, metricagent::FrameworkFeatureSettings(kAgentName));
  AgentFeatures f;
  f.queryMetrics = features::Register("Query Metrics", "Off-host query metrics");
  f.queryMetrics.SetState(offhost ? features::Initializing : features::Disabled);
  f.explainSamples = features::Register("Explain Query Samples", "Explain query samples");
  f.explainSamples.SetState(explains ? features::Initializing : features::Disabled);
  return f;
}

// Rows 1 to 5 of the task table: check-ins, missed ticks, API traffic, the
// aggregator sender and the event sender.
void startCommonTasks(const std::shared_ptr<Queues>& q, const std::shared_ptr<polytick::Ticker>& ticker) {
  const metricagent::Options& mo = metricagent::Opts();
  const uint64_t host = dbagent::Opts().host_id;
  api_client::Client* api = metricagent::API();

  metricagent::GoRobust("SendLoop", [ticker, token = mo.api_token, host] {
    std::shared_ptr<polytick::Subscriber> sub = ticker->Subscribe("SendLoop");
    checkin::SendLoop(token, host, sub->C());
    sub->Unsubscribe();
  });
  GoRobustWithCheckin("sys.GetMissedMultiticks", [q, ticker, host](checkin::State&) {
    // A dry subscription: no ticks, but the ticker's finish waits for it.
    std::shared_ptr<polytick::Subscriber> sub = ticker->DrySubscribe("sys.GetMissedMultiticks");
    sys::GetMissedMultiticks(q->telemetry.get(), host, kAgentName, {ticker});
    sub->Unsubscribe();
  });
  GoRobustWithCheckin("GetApiTraffic", [q, ticker, host](checkin::State& cs) {
    std::shared_ptr<polytick::Subscriber> sub = ticker->Subscribe("GetApiTraffic");
    sys::GetApiTraffic(q->telemetry.get(), host, kAgentName, sub->C(), cs);
    sub->Unsubscribe();
  });

  int token;
  (void)q->aggregatorExit->TryRecv(&token);
  metricagent::GoRobust("SendToAggregator", [q, uris = mo.aggr_uri.Items(), binary = mo.aggr_bin_proto] {
    common::aggregator::Options options;
    options.startCheckin = [](const std::string& name) -> std::function<void()> {
      checkin::State cs = checkin::StartWithTimeout(name, 0s);
      return [cs]() mutable { cs.Exit(); };
    };
    common::aggregator::SendToAggregator(uris, binary, kAgentName, q->telemetry.get(), q->aggregatorExit.get(),
                                         options);
  });

  GoRobustWithCheckin("sendEvents", [q, ticker, api, period = mo.event_resend_period](checkin::State&) {
    eventreporter::AddCommonEventType("Database Connection Error");
    std::shared_ptr<polytick::Subscriber> sub = ticker->Subscribe("sendEvents");
    eventreporter::ReportEvents(api->Events, q->events.get(), sub->C(), period);
    sub->Unsubscribe();
  });
}

// Row 9: the host variables of the debug-variables snapshot, sent once.
void startHostVariables(const std::shared_ptr<polytick::Ticker>& ticker) {
  Go("hostVariables", [ticker] {
    auto vars = MakeChan<sendstuff::Vars>(10);
    Go("parseHostVars", [vars] {
      std::map<std::string, std::string> parsed = parseHostVars();
      if (!parsed.empty()) (void)vars->Send(std::move(parsed));
      vars->Close();
    });
    sendstuff::SendVarsToAPI(vars.get(), metricagent::API()->Hosts, dbagent::Opts().host_id, *ticker, false);
  });
}

// Row 12: the debug-variables poller.
// `losses`: those of the query path, written every second with the server
// metrics; null in on-host mode.
void startDebugVarsPoller(const std::shared_ptr<Queues>& q, const std::shared_ptr<polytick::Ticker>& ticker,
                          std::shared_ptr<vitessDB> client, bool vttablet, bool querylogThinned,
                          std::shared_ptr<dbagent::Losses> losses) {
  GoRobustWithCheckin("getDebugVars", [q, ticker, client, vttablet, querylogThinned, losses](checkin::State& cs) {
    DebugVarsHooks hooks;
    // Query metrics undercount the server's traffic while its log is thinned.
    if (querylogThinned) hooks.constants.push_back({"host.status.querylog_thinned", 1, telemetry::kGauge});
    if (losses) {
      hooks.extra = [report = std::make_shared<dbagent::LossReport>(*losses, "tq_vitess_metrics"),
                     losses](telemetry::Sample& s) { report->Write(s); };
    }
    hooks.fetch = [client] { return client->StringRequest("/debug/vars"); };
    hooks.ok = [&cs] { cs.Ok(); };
    hooks.error = [&cs](const std::string& message) { cs.Error(message); };
    hooks.significantChange = [](const std::string& reason) { metricagent::SignificantChange(reason); };
    RunDebugVarsPoller(*ticker, vttablet, hooks, dbagent::Opts().host_id, q->telemetry.get());
  });
}

// The settings of the query metrics, from the options.
dbagent::MetricsSettings QueryMetricsSettings() {
  const dbagent::Options& q = dbagent::Opts();
  dbagent::MetricsSettings s;
  s.host = q.host_id;
  s.agentLabel = "tq_vitess_metrics";
  s.dbTypeLabel = metricagent::HostType();
  s.disableTagging = q.disable_tagging;
  s.disableDbMetrics = q.disable_db_metrics;
  s.disableUserMetrics = q.disable_user_metrics;
  s.disableCallerMetrics = q.disable_caller_metrics;
  s.digestMetrics = q.digest_metrics;
  s.dryRun = q.dry_run;
  s.maxSampleSlots = q.max_sample_slots;
  s.maxAvgDigestRate = q.max_avg_digest_rate;
  s.maxQuerySlots = metricagent::Opts().max_query_slots;
  return s;
}

// The settings of the sample capture, from the options.
dbagent::SampleSettings SampleCaptureSettings() {
  const dbagent::Options& o = dbagent::Opts();
  dbagent::SampleSettings s;
  s.host = o.host_id;
  s.minFamilyTime = o.sample_min_family_time;
  s.sampleInterval = o.sample_interval;
  s.maxSampleSlots = o.max_sample_slots;
  s.rateLimit = o.sample_rate_limit;
  s.maxSampleLength = o.max_sample_length;
  s.maxImportantSampleLength = o.max_important_sample_length;
  s.queryLog = o.query_log;
  s.dryRun = o.dry_run;
  return s;
}

// The lock file {lock-dir}/<agent>_<host-id> and the sample link's directory
// {run-dir}/<agent>_<host-id> cannot share a directory.
void checkLinkAndLockApart() {
  const metricagent::Options& o = metricagent::Opts();
  std::error_code a, b;
  const std::filesystem::path lock = std::filesystem::weakly_canonical(o.lock_dir, a);
  const std::filesystem::path run = std::filesystem::weakly_canonical(o.run_dir, b);
  if (a || b || lock != run) return;
  log::Fatalf(
      "lock-dir and run-dir are the same directory (%s): the single-instance lock file and the sample link's "
      "directory would both be %s_%d there; give them different directories",
      lock.string(), kAgentName, dbagent::Opts().host_id);
}

// Step 13 (on-host mode): the sample link; the capture agent connects and
// each connection's reader puts its samples on the sample queue.
void startSampleLink(const std::shared_ptr<Queues>& q) {
  common::CommFunc reader = [q](const std::shared_ptr<npipe::PipeConn>& conn,
                                const std::shared_ptr<Signal>&) -> common::CommFuncExitcode {
    metricagent::PipeSource source(*conn);
    metricagent::CollectQuerySamples(source, *q->samples, false, nullptr);
    return common::kCommKeepServing;
  };
  q->sampleLink.store(
      std::make_shared<common::LinkChannels>(metricagent::ConnectToSniffer(kAgentName, {std::move(reader)})));
}

// The sample uploader on `queue`; the "Query Samples" feature mirrors its
// check-in, in either mode. Runs `atEnd` when it returns.
void startSampleUploader(const std::shared_ptr<polytick::Ticker>& ticker, std::shared_ptr<SampleQueue> queue,
                         std::function<void()> atEnd) {
  Go("sendQuerySamplesToAPI", [ticker, queue, atEnd] {
    std::shared_ptr<polytick::Subscriber> sub = ticker->Subscribe("sendQuerySamplesToAPI");
    {
      checkin::State cs = checkin::StartWithTimeout("sendQuerySamplesToAPI", 0s);
      checkin::ExitGuard exit(cs);
      if (features::Feature f = metricagent::Features().querySamples) f.MirrorCheckin(cs);
      metricagent::SendQuerySamplesToAPI(*queue, *sub->C(), cs, metricagent::API()->Queries,
                                         metricagent::SecurityGatewayClient(),
                                         metricagent::UploadPolicy::FromOptions());
    }
    sub->Unsubscribe();
    if (atEnd) atEnd();
  });
}

// Step 18: with explains, rows 6 and 7 (the explain pipeline between the
// sample queue and the explained-sample queue, and the uploader on the
// latter); without, row 8 (the uploader on the sample queue). Whichever reads
// the sample queue closes the samples-done signal when it returns.
void startSampleTasks(const std::shared_ptr<Queues>& q, const std::shared_ptr<polytick::Ticker>& ticker,
                      bool explains, std::shared_ptr<vitessDB> client, features::Feature explainFeature) {
  int token;
  (void)q->samplesDone->TryRecv(&token);
  if (!explains) {
    startSampleUploader(ticker, q->samples, [q] { q->samplesDone->Close(); });
    return;
  }
  auto explained = std::make_shared<SampleQueue>(256);
  ExplainSettings settings;
  settings.maxSampleSlots = dbagent::Opts().max_sample_slots;
  settings.feature = explainFeature;
  settings.stop = q->quit;
  Go("handleSamples", [q, client, explained, settings] {
    {
      checkin::State cs = checkin::StartWithTimeout("handleSamples", 0s);
      checkin::ExitGuard exit(cs);
      cs.Ok();
      handleSamples(client, *q->samples, *explained, settings);
    }
    explained->Close();
    q->samplesDone->Close();
  });
  startSampleUploader(ticker, explained, nullptr);
}

// Step 19: the process-wide digest queue, posting on the "DigestQueue"
// subscription's ticks.
void startDigestQueue(const std::shared_ptr<Queues>& q, const std::shared_ptr<polytick::Ticker>& ticker) {
  std::shared_ptr<polytick::Subscriber> sub = ticker->Subscribe("DigestQueue");
  const metricagent::Options& mo = metricagent::Opts();
  Result<std::shared_ptr<queries::DigestQueue>> dq = queries::NewDigestQueue(
      2000, mo.max_query_slots, static_cast<int>(mo.query_obfuscation),
      queries::FromQueriesService(metricagent::API()->Queries), sub->C(), [sub] { sub->Unsubscribe(); });
  if (!dq.ok()) log::Fatalln(dq.error());
  q->digests.store(*dq);
}

// Row 10: the tag processor, on the "ProcessTags" subscription's ticks.
void startTagProcessor(const std::shared_ptr<Queues>& q, const std::shared_ptr<polytick::Ticker>& ticker,
                       std::shared_ptr<dbagent::TagQueue> tags) {
  GoRobustWithCheckin("ProcessTags", [q, ticker, tags](checkin::State&) {
    std::shared_ptr<polytick::Subscriber> sub = ticker->Subscribe("ProcessTags");
    const dbagent::Options& o = dbagent::Opts();
    dbagent::TagSettings settings;
    settings.lists = dbagent::QueryTagLists();
    settings.maxTagSlots = o.max_tag_slots;
    settings.dryRun = o.dry_run;
    settings.host = o.host_id;
    dbagent::ResultLogger logger;
    dbagent::ProcessTags(tags.get(), sub->C(), metricagent::API(), &logger, kAgentName, q->telemetry.get(), settings);
    sub->Unsubscribe();
  });
}

// Row 11: the query log. Its stream gets a connection of its own, closed when
// the agent quits; losing the stream for good ends the agent.
// What the query log's tasks are given.
struct QuerylogSetup {
  std::string bindingHttp;
  bool vttablet = false;
  features::Feature queryMetrics;
  std::shared_ptr<dbagent::TagQueue> tags;  // null: no query tags
  std::optional<Duration> serverUtcOffset;
  std::shared_ptr<dbagent::Losses> losses;
};

void startQuerylog(const std::shared_ptr<Queues>& q, const std::shared_ptr<polytick::Ticker>& ticker,
                   QuerylogSetup setup) {
  Go("startMonitoringQuerylog", [q, ticker, setup] {
    driver drv(setup.bindingHttp, q->quit);
    metricagent::Connection<vitessDB> conn = metricagent::ConnectToDB(drv, {}, *q->quit);
    if (!conn.conn) return;
    std::shared_ptr<vitessDB> client = conn.conn;
    Go("querylogCloser", [q, client] {
      q->quit->Recv();
      client->Close();
    });
    QueryStats stats;
    stats.telemetry = q->telemetry.get();
    stats.tags = setup.tags.get();
    stats.client = metricagent::API();
    stats.settings = QueryMetricsSettings();
    stats.settings.losses = setup.losses.get();
    stats.feature = setup.queryMetrics;
    stats.serverUtcOffset = setup.serverUtcOffset;
    stats.losses = setup.losses.get();
    stats.sampler = [digests = q->digests.load(), samples = q->samples, losses = setup.losses](query::EventQueue& events) {
      dbagent::SampleSettings settings = SampleCaptureSettings();
      settings.losses = losses.get();
      if (Error err = dbagent::SampleStats(events, digests.get(), samples.get(), nullptr, false, settings)) {
        log::Warnln("SampleStats:", err);
      }
    };
    QueryPipeline pipeline(setup.vttablet, *ticker, stats);
    const Error err = fetchQuerylogLines(*client, pipeline);
    pipeline.Close();
    // At a stop the closer cut the stream: nothing went wrong.
    if (q->quit->Closed()) return;
    log::Warnln("startMonitoringQuerylog failed:", err);
    signals::SelfInterrupt();
  });
}

[[noreturn]] void BlockForever() {
  std::shared_ptr<Signal> never = MakeSignal();
  for (;;) never->Recv();
}

void run(int argc, char** argv) {
  // 1-2. Queues first, then the shutdown function over them.
  auto q = std::make_shared<Queues>();
  metricagent::SetHostType("vitess");
  metricagent::SetShutdownFunction(makeShutdown(q));
  metricagent::SetProfiler([](api_client::Client* api, uint64_t host, std::string_view agent, std::string_view option) {
    return prof::Profile(api, host, agent, option);
  });

  // 3-5. Identity, the agent's options, the common start-up.
  static config::Config cfg;
  static AgentOptions opts;
  cfg.SetCommandLine(argc, argv);
  configInit(cfg, opts);
  metricagent::ConfigInit(cfg);

  // 6-9. Settle this agent's options.
  if (opts.bindingHttp.empty()) log::Fatalln("binding-http flag required.");
  std::optional<Duration> serverUtcOffset;
  if (!opts.serverUtcOffset.empty()) {
    Result<Duration> offset = ParseUtcOffset(opts.serverUtcOffset);
    if (!offset.ok()) log::Fatalf("server-utc-offset: %v", offset.error());
    serverUtcOffset = *offset;
  }
  const bool offhost = opts.enableOffhost.Choice() != "false";
  if (metricagent::Opts().disable_sampling || offhost) opts.enableExplains = false;
  metricagent::Opts().binding.clear();
  if (!dbagent::Opts().digest_hex_in_object_names) {
    mysql::SetDefaultOptions(digest::MySQLDialect | digest::NoHexInObjectNames);
  }

  // 10-12. Features, significant changes, the always-on tasks.
  std::shared_ptr<polytick::Ticker> ticker = metricagent::SharedTicker();
  const AgentFeatures features = initFeatures(*ticker, offhost, opts.enableExplains);
  metricagent::SubscribeToSignificantChanges("SelfInterrupt", [] { signals::SelfInterrupt(); });
  startCommonTasks(q, ticker);
  // 13. On-host mode: the sample link to the capture agent, whose directory
  // is named like the lock file.
  if (!offhost) {
    checkLinkAndLockApart();
    startSampleLink(q);
  }

  // 14. Connect; returns without a connection only when shutting down.
  driver drv(opts.bindingHttp, q->quit);
  metricagent::Connection<vitessDB> conn = metricagent::ConnectToDB(drv, {}, *q->quit);
  q->connectReturned->Close();
  if (!conn.conn) BlockForever();

  // 15-17. Identity, cluster and role.
  Result<bool> tablet = isTablet(*conn.conn);
  if (!tablet.ok()) log::Fatalf("isTablet failed: %s", tablet.error());
  const bool vttablet = *tablet;
  log::Printf("Vitess release %s", ReleaseOf(DebugVarsSnapshot()).Describe());
  api_client::Client& api = *metricagent::API();
  const uint64_t host = dbagent::Opts().host_id;
  registerCluster(api, host);
  const std::string role = sendClusterRole(api, host, vttablet);
  log::Printf("offhost=%s (%v) vttablet=%v role=(%s) binding-http=%s", opts.enableOffhost.Choice(), offhost, vttablet,
              role, xnet::RedactPassword(opts.bindingHttp));

  // 18-19. The sample tasks and the digest queue.
  startSampleTasks(q, ticker, opts.enableExplains, conn.conn, features.explainSamples);
  startDigestQueue(q, ticker);

  // 20-22. Host variables, the query log, and the debug-variables poller,
  // the latter on a client of its own whose requests fit its one-second
  // rhythm.
  startHostVariables(ticker);
  std::string thinning;
  std::shared_ptr<dbagent::Losses> losses;
  if (opts.enableOffhost.Choice() == "query-log") {
    QuerylogSetup setup;
    setup.bindingHttp = opts.bindingHttp;
    setup.vttablet = vttablet;
    setup.queryMetrics = features.queryMetrics;
    setup.serverUtcOffset = serverUtcOffset;
    setup.losses = losses = std::make_shared<dbagent::Losses>();
    if (dbagent::Opts().enable_query_tags) {
      setup.tags = std::make_shared<dbagent::TagQueue>(dbagent::kTagQueueBatches);
      startTagProcessor(q, ticker, setup.tags);
      log::Printf("Query Tags enabled");
    }
    startQuerylog(q, ticker, std::move(setup));
    if (Result<CmdlineMap> cmdline = getCmdline(); cmdline.ok()) thinning = QuerylogThinning(*cmdline);
    if (!thinning.empty()) {
      log::Warnf("the server's query log leaves statements out (%s): query metrics count only the statements it logs",
                 thinning);
    }
  }
  Result<std::shared_ptr<vitessDB>> poller = NewVitessDB(opts.bindingHttp, q->quit);
  if (!poller.ok()) log::Fatalf("getDebugVars: %v", poller.error());  // the same address just connected
  (*poller)->SetTimeout(kPollTimeout);
  startDebugVarsPoller(q, ticker, std::move(*poller), vttablet, !thinning.empty(), losses);

  // 23.
  BlockForever();
}

}  // namespace

void configInit(config::Config& cfg, AgentOptions& opts) {
  cfg.Name = kAgentName;
  cfg.Version = kAgentVersion;
  cfg.Synopsis = "Tervane's Vitess server agent.\n";
  cfg.ConfigFile = "/etc/tervane/tq-vitess-metrics.conf,/etc/tervane/global.conf";
  cfg.EnvPrefix = "TQ";
  cfg.ParameterStorePrefix = "";
  cfg.BuildVersion = kBuildVersion;
  cfg.Init();
  cfg.Add(&opts.bindingHttp, "binding-http", "Vitess' VTGate/VTTablet URI for the HTTP endpoint");
  // The address may carry a password: reports and usage show it masked.
  cfg.AddRedacted("binding-http", [](std::string_view v) { return xnet::RedactPassword(v); });
  cfg.Add(&opts.enableExplains, "enable-explains", "Enable EXPLAINs of sample queries");
  cfg.Add(&opts.enableOffhost, "enable-offhost", "Off-host method. Options are 'false' and 'query-log'");
  cfg.Add(&opts.serverUtcOffset, "server-utc-offset",
          "UTC offset of the Vitess server's clock (+HH:MM or -HH:MM), in which its query log writes end times; "
          "empty: learned from the query log");
}

signals::ShutdownFunc makeShutdown(std::shared_ptr<Queues> q) {
  return [q](signals::Sig, signals::Progress& progress) {
    // 1. Stop the sample link, if it runs, and note when it has.
    std::shared_ptr<Signal> linkClosed = MakeSignal();
    Go("shutdown.sampleLink", [link = q->sampleLink.load(), linkClosed] {
      if (link) {
        link->exitRequest->Close();
        (void)link->exitCompleted->Recv();
      }
      linkClosed->Close();
    });
    // 2-4. Stop the ticker, end connection attempts, wait for every subscriber.
    std::shared_ptr<polytick::Ticker> ticker = metricagent::SharedTicker();
    if (ticker) {
      progress.SetPrinter([ticker] { return ticker->String(); });
      ticker->Stop();
    }
    q->quit->Close();
    if (ticker) ticker->FinishCh()->Recv();
    // 5-6. The digest queue's input (when start-up got that far); then the
    // telemetry producers are done.
    if (std::shared_ptr<queries::DigestQueue> dq = q->digests.load()) dq->Close();
    q->telemetry->Close();
    // 7-11. Each stage either was never started (its token is still there) or
    // signals its own end.
    progress.Set("sendToAggrExited");
    q->aggregatorExit->Recv();
    progress.Set("connectionSevered");
    linkClosed->Recv();
    q->samples->Close();
    progress.Set("handleSamples");
    q->samplesDone->Recv();
    progress.Set("exitedConnectToDB");
    q->connectReturned->Recv();
    return true;
  };
}

void Main(int argc, char** argv) {
  common::CatchPanic([argc, argv] { run(argc, argv); });
  BlockForever();
}

}  // namespace tq::vitess
