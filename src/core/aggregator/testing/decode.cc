/*
 * Test helpers receive the sender's datagrams on a loopback socket and turn them back into records
 * or lines. Decoding is strict: sizes, counts and field shapes are checked against each other, and
 * a mismatch comes back as an Error that describes it. Listener hands over raw bytes, which a test
 * passes to the decoder for the form it expects.
 */
#include "core/aggregator/testing/decode.h"

#include <bit>
#include <charconv>
#include <cstring>

#include "base/gofmt.h"

namespace tq::aggregator::testing {
namespace {

// Big-endian: the bytes 0x01 0xF0 give 496. The cast keeps bytes from 0x80 up from being
// sign-extended where char is signed. The caller checks the range.
uint64_t be(std::string_view d, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(d[off + i]);
  return v;
}

}  // namespace

// The header has 16 bytes: total length (2), record count (2), host (8) and timestamp (4).
Result<Datagram> DecodeBinary(std::string_view d) {
  if (d.size() < 16) return Error::New(Sprintf("short datagram: %d bytes", d.size()));
  const size_t total = be(d, 0, 2);
  const size_t count = be(d, 2, 2);
  if (total != d.size()) return Error::New(Sprintf("length field %d, datagram %d bytes", total, d.size()));
  Datagram out;
  out.host = be(d, 4, 8);
  out.ts = static_cast<uint32_t>(be(d, 12, 4));
  size_t off = 16;
  while (off < d.size()) {
    // A record starts with 10 bytes: value (8), kind (1) and name length (1), so a name has at
    // most 255 bytes.
    if (off + 10 > d.size()) return Error::New(Sprintf("record header cut at %d", off));
    Record r;
    r.value = std::bit_cast<double>(be(d, off, 8));
    r.kind = static_cast<uint8_t>(d[off + 8]);
    const size_t len = static_cast<uint8_t>(d[off + 9]);
    if (off + 10 + len > d.size()) return Error::New(Sprintf("name cut at %d", off));
    r.name = std::string(d.substr(off + 10, len));
    out.records.push_back(std::move(r));
    off += 10 + len;
  }
  if (out.records.size() != count) return Error::New(Sprintf("count field %d, %d records", count, out.records.size()));
  return out;
}

Result<std::vector<Line>> DecodeText(std::string_view d) {
  std::vector<Line> out;
  while (!d.empty()) {
    const size_t nl = d.find('\n');
    // Without a line feed `nl` is npos and the rest is the line, so full datagrams, which lack the
    // last '\n', decode too.
    std::string_view line = d.substr(0, nl);
    d = nl == std::string_view::npos ? std::string_view() : d.substr(nl + 1);
    std::vector<std::string_view> f;
    for (size_t start = 0;;) {
      const size_t sp = line.find(' ', start);
      // At the last field `sp` is npos; the difference is then huge and substr cuts it at the end
      // of the line.
      f.push_back(line.substr(start, sp - start));
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    Line l;
    // A fourth field is a leading host. With three fields `host` keeps its default, so an explicit
    // 0 is rejected.
    if (f.size() == 4) {
      const auto r = std::from_chars(f[0].data(), f[0].data() + f[0].size(), l.host);
      if (r.ec != std::errc() || r.ptr != f[0].data() + f[0].size() || l.host == 0) {
        return Error::New(Sprintf("bad host in %q", line));
      }
      f.erase(f.begin());
    }
    if (f.size() != 3 || f[0].empty() || f[1].empty() || f[2].size() != 1) {
      return Error::New(Sprintf("bad line %q", line));
    }
    l.name = std::string(f[0]);
    l.value = std::string(f[1]);
    l.kind = f[2][0];
    out.push_back(std::move(l));
  }
  return out;
}

std::unique_ptr<Listener> Listener::Open() {
  // Port 0 lets the system pick a free port, so tests can run side by side.
  auto s = port::UdpSocket::Listen("udp4", "127.0.0.1:0");
  if (!s.ok()) return nullptr;
  (void)(*s)->SetReadBuffer(8 << 20);  // a second's metrics come as a burst
  auto l = std::make_unique<Listener>();
  l->sock_ = std::move(*s);
  return l;
}

std::optional<std::string> Listener::Next(Duration timeout) {
  // Larger than any UDP payload, so no datagram is cut.
  char buf[65536];
  Result<size_t> n = sock_->ReadFrom(buf, timeout);
  // A timeout and a read error look the same to the caller: no datagram.
  if (!n.ok()) return std::nullopt;
  return std::string(buf, *n);
}

}  // namespace tq::aggregator::testing
