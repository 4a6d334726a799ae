// udplisten: a local stand-in for tq-aggregator, for the demo. It receives the
// agent's metric datagrams (text or binary form) on a UDP port and prints a
// one-line summary of each.
//
//   udplisten [--listen=127.0.0.1:8034] [--all]
#include <csignal>
#include <cstdio>
#include <string>

#include "base/gofmt.h"
#include "core/aggregator/testing/decode.h"
#include "port/udp.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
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
  const size_t shown = all ? SIZE_MAX : 3;
  while (!g_stop) {
    char buf[65536];
    tq::Result<size_t> n = (*sock)->ReadFrom(buf, std::chrono::milliseconds(200));
    if (!n.ok() || *n == 0) continue;
    const std::string_view d(buf, *n);
    std::string line;
    size_t count = 0;
    auto add = [&](const std::string& text) {
      if (count++ < shown) line += (line.empty() ? "" : ", ") + text;
    };
    tq::Result<tq::aggregator::testing::Datagram> bin = tq::aggregator::testing::DecodeBinary(d);
    if (bin.ok()) {
      for (const auto& r : bin->records) {
        add(tq::Sprintf("%s=%v (%c)", r.name, r.value, static_cast<char>(r.kind)));
      }
      std::printf("aggregator: binary, host %llu, second %u: %zu values: %s%s\n",
                  static_cast<unsigned long long>(bin->host), bin->ts, count, line.c_str(),
                  count > shown ? ", ..." : "");
    } else if (tq::Result<std::vector<tq::aggregator::testing::Line>> text =
                   tq::aggregator::testing::DecodeText(d);
               text.ok()) {
      for (const auto& l : *text) add(tq::Sprintf("%s=%s (%c)", l.name, l.value, l.kind));
      std::printf("aggregator: text, %zu values: %s%s\n", count, line.c_str(), count > shown ? ", ..." : "");
    } else {
      std::printf("aggregator: %zu bytes in neither form: %s\n", d.size(), bin.error().message().c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
