/*
 * Pins down both telemetry encodings. The text tests compare whole lines and then check the
 * integer shortcut against the general float formatter over many numbers. The binary tests compare
 * one datagram byte by byte, probe the capacity limit, and then decode split or filtered samples
 * to confirm that nothing is lost or reordered. Obs builds the inputs throughout, and Text wraps
 * the text encoder with an empty buffer.
 */
#include "core/aggregator/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "base/gofmt.h"
#include "core/aggregator/testing/decode.h"

namespace tq::aggregator {
namespace {

using telemetry::Observation;

Observation Obs(uint64_t host, std::string name, double value, uint8_t kind, uint32_t ts = 1700000000) {
  Observation o;
  o.Host = host;
  o.Name = std::move(name);
  o.Value = value;
  o.Type = kind;
  // The parameter does not hide the namespace here: a name before :: is looked up only among
  // namespaces and types.
  o.Timestamp = ts::Ts(ts);
  return o;
}

std::string Text(const Observation& o) {
  std::string buf;
  encodeObservation(o, buf);
  return buf;
}

TEST(TextFormatTest, Lines) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The literal 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so it becomes
  // 9007199254740992 before the encoder sees it. That value is also the first to miss the integer
  // shortcut. The maximum host checks that all 64 bits are printed unsigned.
  const struct {
    uint64_t host;
    double value;
    char kind;
    std::string_view want;
  } cases[] = {
      {42, 1.5, 'g', "42 x.y 1.5 g"},
      {42, 2500000, 't', "42 x.y 2500us t"},
      {0, 7, 'c', "x.y 7 c"},
      {0, 0.1, 'g', "x.y 0.1 g"},
      {0, 1e21, 'd', "x.y 1000000000000000000000 d"},
      {0, 1e23, 'd', "x.y 100000000000000000000000 d"},
      {0, 0.000001, 'g', "x.y 0.000001 g"},
      {0, 1234.5678, 't', "x.y 1.2345678us t"},
      {0, -3, 'g', "x.y -3 g"},
      {0, -0.0, 'g', "x.y -0 g"},
      {0, 0, 'g', "x.y 0 g"},
      {0, 9007199254740993.0, 'g', "x.y 9007199254740992 g"},
      {0, std::nan(""), 'g', "x.y NaN g"},
      {0, kInf, 'g', "x.y +Inf g"},
      {0, -kInf, 'c', "x.y -Inf c"},
      {18446744073709551615ull, 1, 'd', "18446744073709551615 x.y 1 d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(Obs(c.host, "x.y", c.value, static_cast<uint8_t>(c.kind))), c.want) << c.want;
  }
  // Appends, never replaces.
  std::string buf = "a\n";
  encodeObservation(Obs(42, "x.y", 1.5, 'g'), buf);
  EXPECT_EQ(buf, "a\n42 x.y 1.5 g");
  EXPECT_EQ(buf.size(), 14u);
}

// Whatever path a number takes, it reads as the shortest plain decimal.
TEST(TextFormatTest, NumbersMatchThePlainFloatForm) {
  // A fixed seed, so a failure repeats on the next run.
  std::mt19937_64 gen(7);
  std::vector<double> values = {9007199254740991.0, -9007199254740991.0, 9007199254740992.0, 4503599627370496.5,
                                1e15, 123456789012.0, 0.5, 1.0 / 3};
  for (int i = 0; i < 2000; ++i) {
    // The random shift of 0 to 63 bits spreads the integers over all magnitudes, on both sides of
    // the 2^53 limit.
    values.push_back(static_cast<double>(static_cast<int64_t>(gen() >> (gen() % 64))));
    // Arbitrary bit patterns bring in huge, tiny and non-finite values.
    values.push_back(std::bit_cast<double>(gen()));
    values.push_back(static_cast<double>(gen() % 100000) / 1000);
  }
  for (double v : values) {
    // NaN has its own case in Lines.
    if (std::isnan(v)) continue;
    EXPECT_EQ(Text(Obs(0, "n", v, 'g')), "n " + FormatFloatPlain(v) + " g") << v;
  }
}

TEST(TextFormatTest, UnknownKindIsAProgrammingError) {
  try {
    Text(Obs(0, "x", 1, 'x'));
    // Reached only if nothing was thrown.
    FAIL() << "no failure raised";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unimplemented typex");
  }
}

TEST(BinaryFormatTest, WorkedExample) {
  // The name has 18 bytes, so the datagram is 16 + 10 + 18 = 44 bytes long.
  const Observation o = Obs(42, "host.status.uptime", 1.5, 'g');
  std::string buf;
  const Binbuf b = encodeObservationsBinbuf({&o, 1}, buf, kMaxDatagram);
  EXPECT_EQ(b.consumed, 1u);
  EXPECT_EQ(b.records, 1u);
  // The bytes exactly as the aggregator reads them.
  const std::string_view hex =
      "002c"              // length 44
      "0001"              // 1 record
      "000000000000002a"  // host 42
      "6553f100"          // timestamp 1700000000
      "3ff8000000000000"  // value 1.5
      "67"                // kind g
      "12"                // name length 18
      "686f73742e7374617475732e757074696d65";
  std::string want;
  // Each pair of hex digits becomes one byte. The text contains zero bytes, so it is compared as a
  // string with a length.
  for (size_t i = 0; i < hex.size(); i += 2) want += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  ASSERT_EQ(want.size(), 44u);
  EXPECT_EQ(std::string(b.datagram), want);
}

TEST(BinaryFormatTest, FillsTheCapacityExactly) {
  std::string buf;
  const size_t cap = 100;
  // 26 is the 16-byte header plus 10 bytes of record overhead; a 74-byte name therefore makes
  // exactly 100.
  const Observation fits = Obs(1, std::string(cap - 26, 'n'), 1, 'g');
  Binbuf b = encodeObservationsBinbuf({&fits, 1}, buf, cap);
  EXPECT_EQ(b.records, 1u);
  EXPECT_EQ(b.datagram.size(), cap);

  // One byte more, 101 in all, and nothing is consumed: a sender must treat this as "does not
  // fit", not as "done".
  const Observation too_big = Obs(1, std::string(cap - 25, 'n'), 1, 'g');
  b = encodeObservationsBinbuf({&too_big, 1}, buf, cap);
  EXPECT_EQ(b.consumed, 0u);
  EXPECT_EQ(b.records, 0u);
  EXPECT_TRUE(b.datagram.empty());
}

TEST(BinaryFormatTest, SplitsASampleAcrossDatagrams) {
  std::vector<Observation> obs;
  for (int i = 0; i < 100; ++i) {
    obs.push_back(Obs(7, Sprintf("host.status.metric_%011d", i), i * 0.5, i % 2 ? 'd' : 'c', 1700000123));
  }
  // The sizes expected below rest on this length: each record takes 10 + 30 = 40 bytes.
  ASSERT_EQ(obs[0].Name.size(), 30u);
  std::string buf;
  std::span<const Observation> rest = obs;
  std::vector<size_t> sizes;
  std::vector<testing::Record> all;
  while (!rest.empty()) {
    const Binbuf b = encodeObservationsBinbuf(rest, buf, kMaxDatagram);
    // Without progress rest would never shrink and the loop would not end.
    ASSERT_GT(b.consumed, 0u);
    sizes.push_back(b.records);
    Result<testing::Datagram> d = testing::DecodeBinary(b.datagram);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->host, 7u);
    EXPECT_EQ(d->ts, 1700000123u);
    all.insert(all.end(), d->records.begin(), d->records.end());
    // Advances by consumed, not records, since skipped observations must be passed over too.
    rest = rest.subspan(b.consumed);
  }
  EXPECT_EQ(sizes[0], 12u);  // 16 + 12 * 40 = 496; a 13th would make 536
  // Eight datagrams of 12 records carry 96 observations; the ninth takes the last 4.
  EXPECT_EQ(sizes.size(), 9u);
  ASSERT_EQ(all.size(), 100u);
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(all[i].name, obs[i].Name);
    EXPECT_EQ(all[i].value, obs[i].Value);
    EXPECT_EQ(all[i].kind, obs[i].Type);
  }
}

TEST(BinaryFormatTest, NamesBeyondTheLengthByteAreSkipped) {
  const std::vector<Observation> obs = {
      Obs(1, "a", 1, 'g'),
      Obs(1, std::string(256, 'x'), 2, 'g'),
      Obs(1, std::string(255, 'y'), 3, 'z'),  // longest describable name; any kind byte passes
      Obs(1, std::string(300, 'w'), 4, 'g'),
  };
  std::string buf;
  const Binbuf b = encodeObservationsBinbuf(obs, buf, kMaxDatagram);
  // All four are used up although two got no record; the written part is 16 + 11 + 265 = 292
  // bytes, well within the capacity.
  EXPECT_EQ(b.consumed, 4u);
  EXPECT_EQ(b.records, 2u);
  Result<testing::Datagram> d = testing::DecodeBinary(b.datagram);
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_EQ(d->records.size(), 2u);
  EXPECT_EQ(d->records[0].name, "a");
  EXPECT_EQ(d->records[1].name, std::string(255, 'y'));
  // Unlike the text form, the binary form does not check the kind.
  EXPECT_EQ(d->records[1].kind, 'z');

  // Only an unusable name left: consumed, nothing to send.
  const Binbuf alone = encodeObservationsBinbuf({&obs[1], 1}, buf, kMaxDatagram);
  // A consumed count of 1 lets a sender move past the name instead of meeting it again forever.
  EXPECT_EQ(alone.consumed, 1u);
  EXPECT_EQ(alone.records, 0u);
  EXPECT_TRUE(alone.datagram.empty());
}

}  // namespace
}  // namespace tq::aggregator
