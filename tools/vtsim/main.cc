// vtsim: serves the status endpoint of a simulated Vitess server until SIGINT
// or SIGTERM. `vtsim --help` lists the options.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/vtsim/flags.h"
#include "tools/vtsim/querylog.h"
#include "tools/vtsim/vtsim.h"

int main(int argc, char** argv) {
  tq::vtsim::Options opts;
  opts.port = 15000;
  const tq::vtsim::FlagsOutcome parsed = tq::vtsim::ParseFlags(std::vector<std::string>(argv + 1, argv + argc), &opts);
  if (parsed.kind == tq::vtsim::FlagsOutcome::kHelp) {
    std::fputs(tq::vtsim::Usage().c_str(), stdout);
    return 0;
  }
  if (parsed.kind == tq::vtsim::FlagsOutcome::kError) {
    std::fprintf(stderr, "vtsim: %s\nRun vtsim --help for the options.\n", parsed.message.c_str());
    return 2;
  }
  if (opts.print_statements) {
    std::string out;
    tq::vtsim::QueryLogWriter::AppendStatements(
        opts.kind == "vttablet" ? tq::vtsim::ServerKind::kVttablet : tq::vtsim::ServerKind::kVtgate, out);
    std::fputs(out.c_str(), stdout);
    return 0;
  }

  // The stop signals are taken here with sigwait; blocked before the server's
  // threads start, they reach no other thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tq::vtsim::Simulator sim(opts);
  if (tq::Error err = sim.Start()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("vtsim: %s serving http://%s:%d/debug/{health,vars,vschema,querylog}\n", opts.kind.c_str(),
              opts.host.c_str(), sim.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  sim.Stop();
  return 0;
}
