// tq-vitess-metrics: the monitoring agent of one Vitess server process.
#include "agents/tq-vitess-metrics/agent.h"

int main(int argc, char** argv) { tq::vitess::Main(argc, argv); }
