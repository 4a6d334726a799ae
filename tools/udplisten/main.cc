// udplisten: a local stand-in for tq-aggregator, for the demo. It receives the
// agent's metric datagrams (binary or text form) on a UDP port and prints one
// line per second of metrics: how many values arrived for that second, with a
// few of them; --all prints every value. --queries prints, instead, the query
// metrics of each second: the totals (throughput, time, errors, p99 latency,
// and how long after the second's end they arrived) and the three queries
// that took the most time, with the digest text of each when --digests names
// a file of tq-digest's output lines (digest, id, ...).
//
//   udplisten [--listen=127.0.0.1:8034] [--all | --queries [--digests=FILE]]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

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
  std::map<std::string, double> numbers;      // name -> value, binary datagrams only
  // When the query totals arrived, in milliseconds after the second they
  // cover had ended (its timestamp); -1: not yet.
  double totals_late_ms = -1;
};

std::string When(uint32_t ts) {
  const std::time_t t = ts;
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[16];
  std::strftime(when, sizeof when, "%H:%M:%S", &tm);
  return when;
}

// Digest texts by query identifier ("%016x"), from tq-digest's output.
using Digests = std::unordered_map<std::string, std::string>;

bool LoadDigests(const std::string& path, Digests& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const size_t end = line.find('\t', tab + 1);
    out.emplace(line.substr(tab + 1, end == std::string::npos ? std::string::npos : end - tab - 1), line.substr(0, tab));
  }
  return true;
}

// The query view of one second: the totals, then the queries that took the
// most time.
void PrintQueries(const Second& s, const Digests& digests) {
  const auto number = [&](const std::string& name) {
    const auto it = s.numbers.find(name);
    return it == s.numbers.end() ? 0.0 : it->second;
  };
  if (!s.numbers.contains("host.totals.queries.tput")) return;
  std::printf("queries: second %s: %.0f/s, %.1f ms in all, %.0f errors, p99 %.0f us, arrived %.0f ms after it\n",
              When(s.ts).c_str(), number("host.totals.queries.tput"), number("host.totals.queries.time_us") / 1000,
              number("host.totals.queries.errors.tput"), number("host.totals.queries.p99_latency_us"),
              s.totals_late_ms);
  struct Query {
    std::string id;
    double time_us;
  };
  std::vector<Query> queries;
  const std::string prefix = "host.queries.q.", suffix = ".time_us";
  for (const auto& [name, value] : s.numbers) {
    if (name.starts_with(prefix) && name.ends_with(suffix) && name.size() == prefix.size() + 16 + suffix.size()) {
      queries.push_back({name.substr(prefix.size(), 16), value});
    }
  }
  const size_t top = std::min<size_t>(3, queries.size());
  std::partial_sort(queries.begin(), queries.begin() + static_cast<std::ptrdiff_t>(top), queries.end(),
                    [](const Query& a, const Query& b) { return a.time_us > b.time_us; });
  for (size_t i = 0; i < top; ++i) {
    const std::string q = prefix + queries[i].id;
    const auto d = digests.find(queries[i].id);
    std::printf("queries:   %s %4.0f/s %7.1f ms p99 %6.0f us  %s\n", queries[i].id.c_str(), number(q + ".tput"),
                queries[i].time_us / 1000, number(q + ".p99_latency_us"),
                d == digests.end() ? "" : d->second.substr(0, 100).c_str());
  }
  std::fflush(stdout);
}

void Print(const Second& s, bool all) {
  if (s.datagrams == 0) return;
  const std::string when = When(s.ts);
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
  std::printf("aggregator: second %s, host %llu: %zu values in %zu datagrams: %s%s\n", when.c_str(),
              static_cast<unsigned long long>(s.host), s.values.size(), s.datagrams, sample.c_str(),
              all || shown == s.values.size() ? "" : ", ...");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8034";
  bool all = false, queries = false;
  Digests digests;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--listen=", 0) == 0) {
      listen = a.substr(9);
    } else if (a == "--all") {
      all = true;
    } else if (a == "--queries") {
      queries = true;
    } else if (a.rfind("--digests=", 0) == 0) {
      if (!LoadDigests(a.substr(10), digests)) {
        std::fprintf(stderr, "udplisten: cannot read %s\n", a.substr(10).c_str());
        return 1;
      }
    } else {
      std::fprintf(stderr, "usage: udplisten [--listen=host:port] [--all | --queries [--digests=FILE]]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  const auto print = [&](const Second& s) {
    if (queries) {
      PrintQueries(s, digests);
    } else {
      Print(s, all);
    }
  };
  tq::Result<std::unique_ptr<tq::port::UdpSocket>> sock = tq::port::UdpSocket::Listen("udp", listen);
  if (!sock.ok()) {
    std::fprintf(stderr, "udplisten: %s\n", sock.error().message().c_str());
    return 1;
  }
  // A busy agent sends each second's metrics as a burst of datagrams.
  if (tq::Error err = (*sock)->SetReadBuffer(8 << 20)) std::fprintf(stderr, "udplisten: %s\n", err.message().c_str());
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("udplisten: waiting for metrics on udp://%s\n", listen.c_str());
  std::fflush(stdout);
  // Seconds still collecting: the agent's senders interleave their
  // datagrams, so a second is printed once one two seconds newer arrives.
  std::map<uint32_t, Second> pending;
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
      Second s{static_cast<uint32_t>(std::time(nullptr)), 0, 1, {}, {}};
      for (const auto& l : *text) {
        if (l.host != 0) s.host = l.host;
        s.values[l.name] = l.value + " (" + l.kind + ")";
      }
      print(s);
      continue;
    }
    Second& current = pending[bin->ts];
    current.ts = bin->ts;
    current.host = bin->host;
    ++current.datagrams;
    for (const auto& r : bin->records) {
      current.values[r.name] = tq::Sprintf("%v (%c)", r.value, static_cast<char>(r.kind));
      current.numbers[r.name] = r.value;
      if (r.name == "host.totals.queries.tput") {
        const double now_ms = std::chrono::duration<double, std::milli>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        current.totals_late_ms = now_ms - 1000.0 * bin->ts;
      }
    }
    while (pending.begin()->first + 2 <= pending.rbegin()->first) {
      print(pending.begin()->second);
      pending.erase(pending.begin());
    }
  }
  for (const auto& [ts, second] : pending) print(second);
  return 0;
}
