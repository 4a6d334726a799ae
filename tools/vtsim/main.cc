// vtsim: serves the status endpoint of a simulated Vitess server.
//
//   vtsim [--kind=vtgate|vttablet] [--listen=127.0.0.1:15000] [--querylog-rate=20]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/chan.h"
#include "tools/vtsim/vtsim.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  tq::vtsim::Options opts;
  opts.port = 15000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--kind=", 0) == 0) {
      opts.kind = a.substr(7);
    } else if (a.rfind("--listen=", 0) == 0) {
      const std::string hp = a.substr(9);
      const size_t colon = hp.rfind(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "vtsim: --listen wants host:port\n");
        return 2;
      }
      opts.host = hp.substr(0, colon);
      opts.port = std::atoi(hp.c_str() + colon + 1);
    } else if (a.rfind("--querylog-rate=", 0) == 0) {
      opts.querylog_per_second = std::atoi(a.c_str() + 16);
    } else {
      std::fprintf(stderr,
                   "usage: vtsim [--kind=vtgate|vttablet] [--listen=host:port] [--querylog-rate=lines-per-second]\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (opts.kind != "vtgate" && opts.kind != "vttablet") {
    std::fprintf(stderr, "vtsim: --kind must be vtgate or vttablet\n");
    return 2;
  }
  tq::vtsim::Simulator sim(opts);
  if (tq::Error err = sim.Start()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("vtsim: %s serving http://%s:%d/debug/{health,vars,vschema,querylog}\n", opts.kind.c_str(),
              opts.host.c_str(), sim.port());
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sim.Stop();
  return 0;
}
