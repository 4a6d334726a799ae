// A small agent for the whole-program tests of the common start-up: the
// program identity and the entry's option as the agent has them, the common
// start-up, and, when binding-http is given, the Vitess connection loop. It
// prints one line when started and one when connected, then waits for a stop
// request.
#include <cstdio>
#include <string>

#include "agents/metricagent/connect.h"
#include "agents/metricagent/startup.h"
#include "agents/prof/prof.h"
#include "agents/tq-vitess-metrics/driver.h"
#include "base/chan.h"
#include "config/config.h"
#include "port/affinity.h"

int main(int argc, char** argv) {
  using namespace tq;
  config::Config cfg;
  cfg.Name = "tq-vitess-metrics";
  cfg.Version = "1.9.155";
  cfg.Synopsis = "Tervane's Vitess server agent.\n";
  cfg.ConfigFile = "";
  cfg.EnvPrefix = "TQ";
  cfg.BuildVersion =
      "# Built Fri, 09 Oct 2026 02:01:59 +0000 with gcc linux/amd64 at 0123456789abcdef0123456789abcdef01234567";
  cfg.Init();
  std::string binding_http;
  cfg.Add(&binding_http, "binding-http", "Vitess' VTGate/VTTablet URI for the HTTP endpoint");
  cfg.SetCommandLine(argc, argv);

  auto quit = MakeSignal();
  metricagent::SetHostType("vitess");
  metricagent::SetShutdownFunction([quit](signals::Sig, signals::Progress& progress) {
    progress.Set("probe");
    quit->Close();
    return true;
  });
  metricagent::SetProfiler([](api_client::Client* api, uint64_t host, std::string_view agent, std::string_view option) {
    return prof::Profile(api, host, agent, option);
  });
  metricagent::ConfigInit(cfg);
  std::printf("started cpus=%d\n", port::AllowedProcessors());
  std::fflush(stdout);

  if (!binding_http.empty()) {
    vitess::driver d(binding_http);
    metricagent::Connection<vitess::vitessDB> c = metricagent::ConnectToDB(d, {}, *quit);
    std::printf("%s\n", c.conn ? ("connected " + c.conn->String()).c_str() : "not connected");
    std::fflush(stdout);
  }
  auto never = MakeSignal();
  never->Recv();
  return 0;
}
