// Test-side readers of the aggregator datagram formats, written from the
// format description alone, and a UDP listener standing in for the
// aggregator. For tests and benchmarks only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "port/udp.h"

namespace tq::aggregator::testing {

struct Record {
  double value = 0;
  uint8_t kind = 0;
  std::string name;
};

struct Datagram {
  uint64_t host = 0;
  uint32_t ts = 0;
  std::vector<Record> records;
};

// Strict: the length field must equal the datagram's size, the count its
// records, and every name length the bytes that follow.
Result<Datagram> DecodeBinary(std::string_view d);

struct Line {
  uint64_t host = 0;  // 0 when the line has none
  std::string name;
  std::string value;  // as written ("2500us" for a timing)
  char kind = 0;
};

// Splits on '\n'; a final line may lack it. Each line is "[host ]name value kind".
Result<std::vector<Line>> DecodeText(std::string_view d);

// A UDP socket on 127.0.0.1 with a free port that collects datagrams.
class Listener {
 public:
  static std::unique_ptr<Listener> Open();
  // "127.0.0.1:<port>"
  std::string Address() const { return sock_->LocalAddr().String(); }
  // The next datagram, or nullopt when none arrives within `timeout`.
  std::optional<std::string> Next(Duration timeout);

 private:
  std::unique_ptr<port::UdpSocket> sock_;
};

}  // namespace tq::aggregator::testing
