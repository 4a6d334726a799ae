// udplisten: a local stand-in for tq-aggregator, for the demo. It receives the
// agent's metric datagrams (binary or text form) on a UDP port and prints one
// line per second of metrics: how many values arrived for that second, with a
// few of them; --all prints every value.
//
//   udplisten [--listen=127.0.0.1:8034] [--all]
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "base/gofmt.h"
#include "core/aggregator/testing/decode.h"
#include "port/udp.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// The values received for one second of metrics.
struct Second {
  uint32_t ts = 0;
  uint64_t host = 0;
  size_t datagrams = 0;
  std::map<std::string, std::string> values;  // name -> "value (kind)"
};

void Print(const Second& s, bool all) {
  if (s.datagrams == 0) return;
  const std::time_t t = s.ts;
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[16];
  std::strftime(when, sizeof when, "%H:%M:%S", &tm);
  std::string sample;
  size_t shown = 0;
  for (const char* prefix : {"host.status.", "agents."}) {
    for (const auto& [name, value] : s.values) {
      if (all || (shown < 3 && name.rfind(prefix, 0) == 0)) {
        sample += (sample.empty() ? "" : ", ") + name + "=" + value;
        ++shown;
      }
    }
    if (all) break;
  }
  std::printf("aggregator: second %s, host %llu: %zu values in %zu datagrams: %s%s\n", when,
              static_cast<unsigned long long>(s.host), s.values.size(), s.datagrams, sample.c_str(),
              all || shown == s.values.size() ? "" : ", ...");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8034";
  bool all = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--listen=", 0) == 0) {
      listen = a.substr(9);
    } else if (a == "--all") {
      all = true;
    } else {
      std::fprintf(stderr, "usage: udplisten [--listen=host:port] [--all]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  tq::Result<std::unique_ptr<tq::port::UdpSocket>> sock = tq::port::UdpSocket::Listen("udp", listen);
  if (!sock.ok()) {
    std::fprintf(stderr, "udplisten: %s\n", sock.error().message().c_str());
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("udplisten: waiting for metrics on udp://%s\n", listen.c_str());
  std::fflush(stdout);
  Second current;
  while (!g_stop) {
    char buf[65536];
    tq::Result<size_t> n = (*sock)->ReadFrom(buf, std::chrono::milliseconds(200));
    if (!n.ok() || *n == 0) continue;
    const std::string_view d(buf, *n);
    tq::Result<tq::aggregator::testing::Datagram> bin = tq::aggregator::testing::DecodeBinary(d);
    if (!bin.ok()) {
      tq::Result<std::vector<tq::aggregator::testing::Line>> text = tq::aggregator::testing::DecodeText(d);
      if (!text.ok()) {
        std::printf("aggregator: %zu bytes in neither form: %s\n", d.size(), bin.error().message().c_str());
        continue;
      }
      // The text form carries no second: each datagram is a line of its own.
      Second s{static_cast<uint32_t>(std::time(nullptr)), 0, 1, {}};
      for (const auto& l : *text) {
        if (l.host != 0) s.host = l.host;
        s.values[l.name] = l.value + " (" + l.kind + ")";
      }
      Print(s, all);
      continue;
    }
    if (bin->ts != current.ts || bin->host != current.host) {
      Print(current, all);
      current = Second{bin->ts, bin->host, 0, {}};
    }
    ++current.datagrams;
    for (const auto& r : bin->records) {
      current.values[r.name] = tq::Sprintf("%v (%c)", r.value, static_cast<char>(r.kind));
    }
  }
  Print(current, all);
  return 0;
}
