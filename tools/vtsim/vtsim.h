// A stand-in for a Vitess server's HTTP status endpoint, for the demo, the
// end-to-end tests and benchmarks. It serves /debug/health, /debug/vars
// (counters that grow with time, in the shapes of a vtgate or a vttablet),
// /debug/vschema and /debug/querylog: an endless stream of query-log lines in
// the exact text of a Vitess 10 or 22 server (querylog.h), paced by the time
// since the stream opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "tools/vtsim/release.h"

namespace httplib {
class Server;
class DataSink;
}  // namespace httplib

namespace tq::vtsim {

struct Options {
  std::string kind = "vtgate";  // or "vttablet"
  // The Vitess release the server writes as (release.h): 10 or 22. Start
  // refuses any other.
  int release = 10;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // The directory of the executable named first in the command line.
  std::string bin_dir = "/vt/bin";
  // Lines per second on each /debug/querylog stream; 0: as fast as the reader
  // takes them. Each line is its own HTTP chunk, written and flushed on its
  // own, as a real server writes its query log.
  int querylog_per_second = 20;
  // Lines a paced stream holds for its reader: the lines due beyond them
  // while the reader is behind are dropped and counted, as a real server's
  // log does for a slow subscriber. 0: the kind's default (10 for a vtgate,
  // 50 for a vttablet).
  size_t querylog_buffer = 0;
  // Each stream ends after this many lines; with `querylog_silent` it stays
  // open and sends nothing more instead.
  std::optional<uint64_t> querylog_lines;
  // Each stream stays open and sends nothing (after its `querylog_lines`).
  bool querylog_silent = false;
  bool querylog_distinct = false;          // every line a statement never logged before
  // The UTC offset of the simulated server's clock, in which its query log
  // writes end times; nullopt: this machine's local time zone.
  std::optional<Duration> utc_offset;
  bool print_statements = false;           // print the catalogue's statements and exit (main only)
};

class Simulator {
 public:
  explicit Simulator(Options opts);
  ~Simulator();

  // Binds and serves from a task of its own.
  Error Start();
  void Stop();
  int port() const { return port_; }

  // Test hooks: the body of /debug/health, a restart of the simulated
  // server (its counters start again from zero), its age, and a hung
  // server: while
  // hanging, every request is accepted and held without an answer (until
  // hanging ends or the simulator stops); `Held` counts the requests held so
  // far.
  void SetHealth(std::string body);
  void Restart();
  // Makes the simulated server `d` older: its counters jump ahead.
  void Age(Duration d);
  void SetHanging(bool on);
  int Held() const { return held_.load(); }

  // The /debug/vars document at `elapsed` seconds after the (re)start.
  std::string DebugVars(double elapsed) const;
  // The query-log line of the n-th executed statement, ended at `end`, as a
  // stream of this server writes it (`full`: as /debug/querylog?full does).
  std::string QueryLogLine(uint64_t n, Time end, bool full = false) const;

  // Query-log streams open now, the lines all streams have sent, and those
  // dropped because a reader was behind.
  int QueryLogStreams() const { return querylog_streams_.load(); }
  uint64_t QueryLogLinesSent() const { return querylog_lines_sent_.load(); }
  uint64_t QueryLogLinesDropped() const { return querylog_lines_dropped_.load(); }

 private:
  struct QueryLogStream;

  double Elapsed() const;
  size_t QueryLogBuffer() const;
  // Writes the next lines of a stream, each as its own chunk, or waits for
  // them to be due.
  bool NextQueryLogLines(QueryLogStream& s, httplib::DataSink& sink);

  Options opts_;
  const Release* release_;  // never null: Vitess 10 for a release not spoken
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::string health_ = "ok";
  SteadyTime started_;
  std::shared_ptr<Signal> stop_ = MakeSignal();  // closed by Stop: ends streams and waits
  std::shared_ptr<Signal> hang_;                 // set while hanging; closed to release
  std::atomic<int> held_{0};
  std::atomic<uint64_t> next_line_{0};  // lines are numbered across streams: distinct stays distinct
  std::atomic<int> querylog_streams_{0};
  std::atomic<uint64_t> querylog_lines_sent_{0};
  std::atomic<uint64_t> querylog_lines_dropped_{0};
};

}  // namespace tq::vtsim
