// A stand-in for a Vitess server's HTTP status endpoint, for the demo and the
// end-to-end tests. It serves /debug/health, /debug/vars (counters that grow
// with time, in the shapes of a vtgate or a vttablet), /debug/vschema and an
// endless /debug/querylog stream of "Execute" lines.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace httplib {
class Server;
}

namespace tq::vtsim {

struct Options {
  std::string kind = "vtgate";  // or "vttablet"
  std::string host = "127.0.0.1";
  int port = 0;                  // 0: any free port
  int querylog_per_second = 20;  // lines per second on /debug/querylog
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
  // One query-log line for the n-th executed statement, ended at `end`.
  std::string QueryLogLine(uint64_t n, Time end) const;

 private:
  double Elapsed() const;

  Options opts_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::string health_ = "ok";
  SteadyTime started_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<Signal> hang_;  // set while hanging; closed to release
  std::atomic<int> held_{0};
};

}  // namespace tq::vtsim
