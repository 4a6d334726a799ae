#include "tools/vtsim/vtsim.h"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "tools/vtsim/querylog.h"

namespace tq::vtsim {

namespace {

using nlohmann::json;

// A timing object: count and total time in nanoseconds.
json Timing(double count, double avg_ns) {
  return json{
      {"TotalCount", std::floor(count)}, {"TotalTime", std::floor(count * avg_ns)}, {"Histograms", json::object()}};
}

// The per-second rates of the last few seconds, newest last.
json Rates(double e, double base) {
  json list = json::array();
  for (int i = 4; i >= 0; --i) list.push_back(std::fmod(base * std::floor(std::max(0.0, e - i)), 7.0) / 2);
  return list;
}

// The runtime's memory statistics as a Go server exports them, with the
// per-size-class table and the ring of the last 256 collection pauses: most
// of the bytes of a real document.
json Memstats(double e) {
  const double heap = 40e6 + std::fmod(e * 1e5, 8e6);
  json m{{"Alloc", heap},
         {"Sys", 120e6},
         {"Lookups", 0},
         {"Mallocs", 1e6 + e * 5e3},
         {"Frees", 9e5 + e * 4.9e3},
         {"HeapAlloc", heap},
         {"HeapSys", 90e6},
         {"HeapIdle", 30e6},
         {"HeapInuse", 60e6},
         {"HeapReleased", 20e6},
         {"HeapObjects", 2e5},
         {"StackInuse", 2e6},
         {"StackSys", 2e6},
         {"MSpanInuse", 5e5},
         {"MSpanSys", 6e5},
         {"MCacheInuse", 1e4},
         {"MCacheSys", 1.6e4},
         {"BuckHashSys", 1.5e6},
         {"GCSys", 6e6},
         {"OtherSys", 1e6},
         {"NextGC", 80e6},
         {"TotalAlloc", 5e9 + e * 4e5},
         {"LastGC", 1.7e18 + std::floor(e) * 1e9},
         {"PauseTotalNs", 4.1e8 + e * 1e3},
         {"NumGC", 1800 + std::floor(e / 4)},
         {"NumForcedGC", 0},
         {"GCCPUFraction", 0.00041},
         {"EnableGC", true},
         {"DebugGC", false}};
  json pause_ns = json::array(), pause_end = json::array(), by_size = json::array();
  for (int i = 0; i < 256; ++i) {
    pause_ns.push_back(80000 + (i * 7919) % 250000);
    pause_end.push_back(1.7e18 + std::floor(e) * 1e9 - (255 - i) * 4.1e9);
  }
  for (int c = 0; c < 61; ++c) {
    by_size.push_back(json{{"Size", 8.0 * c * (1 + c / 8)},
                           {"Mallocs", std::floor(9e5 / (c + 1) + e * 40)},
                           {"Frees", std::floor(8.9e5 / (c + 1) + e * 39)}});
  }
  m["PauseNs"] = pause_ns;
  m["PauseEnd"] = pause_end;
  m["BySize"] = by_size;
  return m;
}

// A timing with histograms per key, as the servers export call latencies.
json TimingsByKey(double e, const std::vector<std::string>& keys, double rate) {
  static const char* const kBuckets[] = {"500000",     "1000000",     "5000000",   "10000000",
                                         "50000000",   "100000000",   "500000000", "1000000000",
                                         "5000000000", "10000000000", "inf"};
  json histograms = json::object();
  double count = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    json h = json::object();
    const double n = std::floor(rate * e / static_cast<double>(k + 1));
    double left = n;
    for (const char* b : kBuckets) {
      const double in = std::floor(left * 0.6);
      h[b] = in;
      left -= in;
    }
    h["Count"] = n;
    h["Time"] = n * 700000;
    histograms[keys[k]] = h;
    count += n;
  }
  return json{{"TotalCount", count}, {"TotalTime", count * 700000}, {"Histograms", histograms}};
}

// Per-key counters, as the servers export them by keyspace and tablet.
json CountsByKey(double e, const std::vector<std::string>& keys, double rate) {
  json c = json::object();
  for (size_t k = 0; k < keys.size(); ++k) c[keys[k]] = std::floor(rate * e / static_cast<double>(k + 1));
  return c;
}

// Every op.keyspace.tail key.
std::vector<std::string> Keys(std::initializer_list<const char*> ops, std::initializer_list<const char*> keyspaces,
                              std::initializer_list<const char*> tails) {
  std::vector<std::string> out;
  for (const char* op : ops) {
    for (const char* ks : keyspaces) {
      for (const char* tail : tails) out.push_back(std::string(op) + "." + ks + "." + tail);
    }
  }
  return out;
}

// The VSchema as a vtgate serves it (the running form: tables carry their
// name and ordered vindexes, column vindexes their vindex object, sequences
// their table): keyspace "commerce" unsharded, "customer" sharded by hash, as
// the stand-in vtctl of tools/vtsubst describes the cluster.
constexpr char kVSchema[] =
    R"({"routing_rules":{"rules":null},"keyspaces":{)"
    R"("commerce":{"sharded":false,"tables":{)"
    R"("corder_seq":{"type":"sequence","name":"corder_seq"},)"
    R"("customer_seq":{"type":"sequence","name":"customer_seq"},)"
    R"("product":{"name":"product"}},"vindexes":{},"error":null},)"
    R"("customer":{"sharded":true,"tables":{)"
    R"("corder":{"name":"corder",)"
    R"("column_vindexes":[{"columns":["customer_id"],"type":"hash","name":"hash","owned":false,"vindex":{}}],)"
    R"("ordered":[{"columns":["customer_id"],"type":"hash","name":"hash","owned":false,"vindex":{}}],)"
    R"("auto_increment":{"column":"order_id","sequence":{"type":"sequence","name":"corder_seq"}}},)"
    R"("customer":{"name":"customer",)"
    R"("column_vindexes":[{"columns":["customer_id"],"type":"hash","name":"hash","owned":false,"vindex":{}}],)"
    R"("ordered":[{"columns":["customer_id"],"type":"hash","name":"hash","owned":false,"vindex":{}}],)"
    R"("auto_increment":{"column":"customer_id","sequence":{"type":"sequence","name":"customer_seq"}}}},)"
    R"("vindexes":{"hash":{}},"error":null}}})";

// A flag's name as an operator writes it for the release: Vitess 10 takes
// -name (written so here where a value follows apart), later releases only
// --name.
std::string FlagName(const Release& r, const char* name) {
  return (r.double_dash_flags ? "--" : "-") + std::string(name);
}

json TopologyFlags(const std::string& process, int port, const Release& r) {
  // A password flag as real servers carry one: the agent must mask it.
  json cmd =
      json::array({process, FlagName(r, "topo_implementation"), "etcd2", FlagName(r, "topo_global_server_address"),
                   "127.0.0.1:2379", FlagName(r, "topo_global_root"), "/vitess/global", FlagName(r, "cell"), "zone1",
                   FlagName(r, "port"), std::to_string(port), "--db_app_password=vtsim-app-secret"});
  // The rest of a production command line.
  for (const char* flag : {"--log_dir=/vt/vtdataroot/tmp",
                           "--grpc_port=15999",
                           "--mysql_server_port=15306",
                           "--service_map=grpc-vtgateservice",
                           "--cells_to_watch=zone1",
                           "--tablet_types_to_wait=PRIMARY,REPLICA",
                           "--mysql_auth_server_impl=static",
                           "--mysql_auth_server_static_file=/vt/config/users.json",
                           "--normalize_queries=true",
                           "--queryserver-config-max-result-size=100000",
                           "--grpc_max_message_size=67108864",
                           "--stderrthreshold=1",
                           "--enable_buffer=true",
                           "--buffer_window=10s",
                           "--buffer_size=1000",
                           "--max_memory_rows=300000",
                           "--warn_memory_rows=30000",
                           "--querylog-format=text",
                           "--gate_query_cache_memory=33554432",
                           "--healthcheck_retry_delay=2s",
                           "--healthcheck_timeout=1m",
                           "--srv_topo_cache_ttl=1s",
                           "--srv_topo_cache_refresh=1s",
                           "--enable_system_settings=true"}) {
    cmd.push_back(flag);
  }
  return cmd;
}

}  // namespace

Simulator::Simulator(Options opts) : opts_(std::move(opts)), started_(SteadyClock::now()) {
  release_ = FindRelease(opts_.release);
  if (release_ == nullptr) release_ = &kVitess10;
}

Simulator::~Simulator() { Stop(); }

double Simulator::Elapsed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::chrono::duration<double>(SteadyClock::now() - started_).count();
}

void Simulator::SetHealth(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  health_ = std::move(body);
}

void Simulator::Restart() {
  std::lock_guard<std::mutex> lock(mu_);
  started_ = SteadyClock::now();
}

void Simulator::Age(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  started_ -= std::chrono::duration_cast<SteadyClock::duration>(d);
}

void Simulator::SetHanging(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  if (on && !hang_) hang_ = MakeSignal();
  if (!on && hang_) {
    hang_->Close();
    hang_.reset();
  }
}

std::string Simulator::DebugVars(double e) const {
  json v;
  v["memstats"] = Memstats(e);
  v["GoVersion"] = "go1.21.5";
  v["GoOS"] = "linux";
  v["GoArch"] = "amd64";
  v["MaxFds"] = 1048576;
  v["BuildGitRev"] = "0123abcd";
  v["BuildNumber"] = 17;
  if (!release_->build_version.empty()) v["BuildVersion"] = std::string(release_->build_version);
  v["ConnAccepted"] = std::floor(3 * e);
  v["ConnCount"] = 4;
  v["MysqlServerConnAccepted"] = std::floor(2 * e);
  v["MysqlServerConnCount"] = 6;
  v["MysqlServerConnSlow"] = std::floor(e / 30);
  v["MysqlServerTimings"] = Timing(40 * e, 350000);
  v["TopologyConnOperations"] = Timing(e / 2, 900000);
  // The query log's delivery counters, keyed by the log's name and its
  // subscriber; /debug/querylog readers subscribe as "ServeLogs". A counter
  // shows a key only once it has counted something.
  const std::string log = opts_.kind == "vttablet" ? "TabletServer" : "VTGate";
  const uint64_t sent = querylog_lines_sent_.load(), dropped = querylog_lines_dropped_.load();
  const auto counter = [](const std::string& key, uint64_t n) { return n > 0 ? json{{key, n}} : json::object(); };
  v["StreamlogSend"] = counter(log, sent + dropped);
  v["StreamlogDelivered"] = counter(log + ".ServeLogs", sent);
  v["StreamlogDeliveryDroppedMessages"] = counter(log + ".ServeLogs", dropped);
  if (opts_.kind == "vttablet") {
    v["cmdline"] = TopologyFlags(opts_.bin_dir + "/vttablet", opts_.port, *release_);
    v["cmdline"].push_back(FlagName(*release_, "tablet-path"));
    v["cmdline"].push_back("zone1-0000000100");
    v["TabletType"] = "REPLICA";
    v["TabletShard"] = "-80";
    for (const char* pool : {"AppConnPool", "ConnPool", "DbaConnPool", "FoundRowsPool", "MessagerPool",
                             "StreamConnPool", "TransactionPool", "TxReadPool"}) {
      const std::string p = pool;
      v[p + "Active"] = 2;
      v[p + "Available"] = 18;
      v[p + "Capacity"] = 20;
      v[p + "IdleClosed"] = std::floor(e / 10);
      v[p + "InUse"] = 2;
      v[p + "MaxCap"] = 20;
      v[p + "WaitCount"] = std::floor(e / 5);
      v[p + "WaitTime"] = std::floor(e / 5) * 2e6;
    }
    v["HeartbeatReads"] = std::floor(e);
    v["HeartbeatCumulativeLagNs"] = std::floor(e) * 1.5e6;
    v["QueryCacheCapacity"] = 5000;
    v["QueryCacheLength"] = 120;
    v["QueryCacheSize"] = 120;
    v["Queries"] = Timing(35 * e, 300000);
    v["Transactions"] = Timing(4 * e, 2e6);
    v["Mysql"] = Timing(36 * e, 250000);
    v["MysqlApp"] = Timing(36 * e, 250000);
    v["Waits"] = Timing(e / 4, 1e6);
    v["Errors"] = json{{"Deadlock", std::floor(e / 120)}, {"Fail", std::floor(e / 60)}};
    v["Kills"] = json{{"Queries", std::floor(e / 300)}};
    v["TabletTypeCount"] = json{{"REPLICA", 1}};
    v["Warnings"] = json{{"ResultsExceeded", std::floor(e / 90)}};
  } else {
    v["cmdline"] = TopologyFlags(opts_.bin_dir + "/vtgate", opts_.port, *release_);
    v["BufferSize"] = 10;
    v["QueryPlanCacheCapacity"] = 10000;
    v["QueryPlanCacheLength"] = 100 + std::fmod(std::floor(e), 50);
    v["QueryPlanCacheSize"] = 100 + std::fmod(std::floor(e), 50);
    v["QueryPlanCacheEvictions"] = std::floor(e / 20);
    v["TopologyWatcherMaxRefreshLag"] = 2500000;
    v["QueriesProcessed"] =
        json{{"Select", std::floor(30 * e)}, {"Insert", std::floor(8 * e)}, {"Update", std::floor(4 * e)}};
    v["QueriesRouted"] = json{{"Select", std::floor(34 * e)}, {"Insert", std::floor(8 * e)}};
    // The bulk of a production document: latencies and counts per keyspace,
    // shard and tablet type, as a vtgate in front of a few keyspaces has them.
    const std::vector<std::string> api = Keys({"Execute", "StreamExecute", "ExecuteBatch", "Prepare"},
                                              {"commerce", "customer", "product", "lookup"}, {"primary", "replica"});
    v["VtgateApi"] = TimingsByKey(e, api, 45);
    v["VttabletCall"] = TimingsByKey(
        e,
        Keys({"Execute", "StreamExecute", "Begin", "Commit"},
             {"commerce.0", "customer.-80", "customer.80-", "product.0", "lookup.0"}, {"primary", "replica"}),
        50);
    v["VtgateApiRowsReturned"] = CountsByKey(e, api, 300);
    v["VtgateApiRowsAffected"] = CountsByKey(e, api, 20);
    v["VtgateApiErrorCounts"] = CountsByKey(
        e, Keys({"Execute"}, {"commerce", "customer"}, {"primary.INVALID_ARGUMENT", "primary.UNAVAILABLE"}), 0.07);
    v["QueryExecutionsByTable"] =
        CountsByKey(e,
                    Keys({"SELECT", "INSERT", "UPDATE", "DELETE"}, {"commerce", "customer", "product"},
                         {"customer", "corder", "product", "sku", "stock", "price"}),
                    6);
    v["QueryRoutes"] = CountsByKey(e, Keys({"SELECT", "INSERT"}, {"Route", "Scatter", "EqualUnique"}, {"commerce"}), 9);
    v["HealthcheckErrors"] = CountsByKey(e, Keys({"commerce", "customer"}, {"0", "-80", "80-"}, {"replica"}), 0.01);
    v["TopologyWatcherOperations"] = json{{"AddTablet", 9},
                                          {"GetTablet", std::floor(e * 6)},
                                          {"ListTablets", std::floor(e)},
                                          {"RemoveTablet", 0},
                                          {"ReplaceTablet", 0}};
    // Keyed by keyspace, shard and tablet type, the primary's in its release's word.
    v["HealthcheckConnections"] = json{{"commerce.0." + std::string(release_->primary), 1}, {"commerce.0.replica", 2}};
    v["BufferFailoverDurationSumMs"] = json{{"commerce/0", 3}};
    v["ErrorsByKeyspace"] = json{{"commerce", Rates(e, 1.3)}, {"", Rates(e, 0.7)}};
    v["ErrorsByCode"] = json{{"INVALID_ARGUMENT", Rates(e, 0.9)}};
    v["ErrorsByDbType"] = json{{"PRIMARY", Rates(e, 1.1)}};
    v["ErrorsByOperation"] = json{{"Execute", Rates(e, 1.7)}};
  }
  return v.dump();
}

namespace {
ServerKind KindOf(const Options& opts) { return opts.kind == "vttablet" ? ServerKind::kVttablet : ServerKind::kVtgate; }
}  // namespace

std::string Simulator::QueryLogLine(uint64_t n, Time end, bool full) const {
  QueryLogWriter writer({KindOf(opts_), opts_.querylog_distinct, full, release_, opts_.utc_offset});
  std::string line;
  writer.Append(n, end, line);
  return line;
}

// One /debug/querylog response. It lives as long as the response does, so it
// also counts the streams open.
struct Simulator::QueryLogStream {
  QueryLogStream(QueryLogStyle style, std::atomic<int>& open) : writer(style), open_streams(open) { ++open_streams; }
  ~QueryLogStream() { --open_streams; }
  QueryLogStream(const QueryLogStream&) = delete;
  QueryLogStream& operator=(const QueryLogStream&) = delete;

  QueryLogWriter writer;
  SteadyTime opened = SteadyClock::now();
  uint64_t accounted = 0;  // lines sent or skipped since the stream opened
  uint64_t sent = 0;
  Time last_end{};
  std::string line;  // the one being written
  std::string out;   // chunks not yet written
  std::atomic<int>& open_streams;
};

namespace {

// Lines an unpaced stream writes before httplib looks at the connection and
// the simulator at its stop signal again.
constexpr uint64_t kUnpacedLines = 512;
// How long a stream with nothing due waits at most before it looks again
// whether the simulator is stopping.
constexpr auto kIdleWake = std::chrono::milliseconds(200);

}  // namespace

size_t Simulator::QueryLogBuffer() const {
  if (opts_.querylog_buffer > 0) return opts_.querylog_buffer;
  return opts_.kind == "vttablet" ? 50 : 10;
}

bool Simulator::NextQueryLogLines(QueryLogStream& s, httplib::DataSink& sink) {
  Unit unit;
  const bool all_sent = opts_.querylog_lines && s.sent >= *opts_.querylog_lines;
  if (stop_->TryRecv(&unit) == ChanStatus::kClosed || (all_sent && !opts_.querylog_silent)) {
    // The last chunk of a chunked body.
    (void)sink.write("0\r\n\r\n", 5);
    sink.done();
    return true;
  }
  if (opts_.querylog_silent && (all_sent || !opts_.querylog_lines)) {
    (void)stop_->RecvUntil(&unit, After(kIdleWake));
    return true;
  }
  const uint64_t rate = static_cast<uint64_t>(std::max(0, opts_.querylog_per_second));
  uint64_t lines = kUnpacedLines;
  if (rate > 0) {
    // Line k of the stream is due k/rate seconds after it opened. Pacing by
    // the time elapsed (not by sleeping per line) keeps the rate exact
    // however late this task wakes.
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - s.opened).count();
    const uint64_t due = static_cast<uint64_t>(elapsed * static_cast<double>(rate)) + 1;
    if (due <= s.accounted) {
      const SteadyTime next =
          s.opened + std::chrono::duration_cast<SteadyClock::duration>(
                         std::chrono::duration<double>(static_cast<double>(s.accounted) / static_cast<double>(rate)));
      (void)stop_->RecvUntil(&unit, std::min(next, After(kIdleWake)));
      return true;
    }
    // A real server hands each record to a reader's buffer without waiting:
    // the records that find it full while the reader is behind (its last
    // write has not gone) are dropped and counted.
    lines = due - s.accounted;
    const uint64_t buffer = QueryLogBuffer();
    if (lines > buffer) {
      querylog_lines_dropped_ += lines - buffer;
      s.accounted += lines - buffer;
      lines = buffer;
    }
  }
  if (opts_.querylog_lines) lines = std::min(lines, *opts_.querylog_lines - s.sent);

  // Each line is a chunk of its own. A paced stream writes each chunk on its
  // own, as a server flushes every record; an unpaced one writes many at once
  // (the reader, always behind, sees the same bytes as from one write each,
  // and this simulator keeps ahead of it).
  const uint64_t first = next_line_.fetch_add(lines);
  const Time now = RealClock().Now();
  const auto step = std::chrono::nanoseconds(rate > 0 ? 1000000000 / rate : 0);
  s.out.clear();
  for (uint64_t i = 0; i < lines; ++i) {
    // A paced line ends when it was due, less up to 3 ms: a server stamps a
    // statement's end before it takes its log's lock, so lines that end
    // close together reach the log in either order (around a second's
    // boundary, a line of the second before follows one of the next). An
    // unpaced stream's lines end in order.
    Time end = now - step * static_cast<int64_t>(lines - 1 - i);
    if (rate > 0) {
      uint64_t z = (first + i) * 0x9e3779b97f4a7c15ULL;  // a spread of the line's number
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      end -= std::chrono::microseconds((z ^ (z >> 31)) % 3000);
    } else {
      end = std::max(s.last_end, end);
    }
    s.last_end = end;
    s.line.clear();
    s.writer.Append(first + i, end, s.line);
    char size[24];
    s.out.append(size, static_cast<size_t>(std::snprintf(size, sizeof size, "%zx\r\n", s.line.size())));
    s.out.append(s.line);
    s.out.append("\r\n");
    ++s.accounted;
    if (rate > 0 || i + 1 == lines) {
      if (!sink.write(s.out.data(), s.out.size())) return false;
      s.out.clear();
    }
  }
  s.sent += lines;
  querylog_lines_sent_ += lines;
  return true;
}

Error Simulator::Start() {
  if (FindRelease(opts_.release) == nullptr) return Errorf("vtsim: Vitess release %d is not simulated", opts_.release);
  server_ = std::make_unique<httplib::Server>();
  server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
    std::shared_ptr<Signal> hang;
    {
      std::lock_guard<std::mutex> lock(mu_);
      hang = hang_;
    }
    if (hang) {
      ++held_;
      hang->Recv();
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->Get("/debug/health", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    res.set_content(health_, "text/plain");
  });
  server_->Get("/debug/vars", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(DebugVars(Elapsed()), "application/json");
  });
  server_->Get("/debug/vschema",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kVSchema, "application/json"); });
  server_->Get("/debug/querylog", [this](const httplib::Request& req, httplib::Response& res) {
    // As a Vitess server, string and list bind variables are shown whole
    // only when the request asks for them with "full".
    auto stream = std::make_shared<QueryLogStream>(
        QueryLogStyle{KindOf(opts_), opts_.querylog_distinct, req.has_param("full"), release_, opts_.utc_offset}, querylog_streams_);
    // The chunks are framed here (httplib's chunked provider would frame
    // each write), so that an unpaced stream can write many in one go.
    res.set_header("Transfer-Encoding", "chunked");
    res.set_content_provider("text/plain; charset=utf-8", [this, stream](size_t, httplib::DataSink& sink) {
      return NextQueryLogLines(*stream, sink);
    });
  });
  // Connections stay open between polls, as a real server keeps them; an
  // idle one is closed after two seconds, which also bounds how long Stop
  // waits for one.
  server_->set_keep_alive_max_count(1000);
  server_->set_keep_alive_timeout(2);
  server_->set_tcp_nodelay(true);  // as a real server's sockets are
  if (opts_.port == 0) {
    port_ = server_->bind_to_any_port(opts_.host);
  } else {
    port_ = server_->bind_to_port(opts_.host, opts_.port) ? opts_.port : -1;
  }
  if (port_ <= 0) return Errorf("vtsim: cannot listen on %s:%d", opts_.host, opts_.port);
  opts_.port = port_;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Serving starts in the task; wait (boundedly) until it does.
  for (int i = 0; i < 400 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return Error();
}

void Simulator::Stop() {
  stop_->Close();
  SetHanging(false);
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tq::vtsim
