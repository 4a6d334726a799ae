/*
 * Builds streams from helper encoders or pinned bytes and decodes them through Decoder, for
 * generic values, or QuerySampleDecoder, for whole records. The helpers nest: primitives form
 * values, Struct adds field deltas, and ValueMsg and the Def helpers wrap the result as messages
 * that are joined in stream order. Good streams are checked field by field, including one from a
 * file. Broken ones are checked for their message and for repeating it on the next call. The last
 * test alters a good stream byte by byte.
 */
#include "core/gob/gob.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/gob/gob_testing.h"
#include "core/gob/query_sample.h"

namespace tq::gob {
namespace {

using namespace tq::gob::testing;

// Turns pairs of hex digits into bytes. Spaces may stand between pairs but not inside one, since
// two characters are taken at a time.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Decodes only the first record of a stream; chunk limits how many bytes each read hands over.
Result<api_client::QuerySample> DecodeOne(std::string stream, size_t chunk = SIZE_MAX) {
  StringSource src(std::move(stream), chunk);
  QuerySampleDecoder dec(src);
  return dec.Next();
}

TEST(GobTest, EncodingPrimitivesMatchTheFormat) {
  EXPECT_EQ(F(1.5), Hex("fe f8 3f"));
  // The prefix f8 is 256 - 8, announcing the longest integer allowed, eight bytes.
  EXPECT_EQ(U(UINT64_MAX), Hex("f8 ff ff ff ff ff ff ff ff"));
  // The complement of -65 is 64; shifted left with the sign bit set it is 129, or 0x81. That is
  // above 127, so it needs the one-byte prefix ff. For -1 the complement is 0, which leaves just
  // the sign bit.
  EXPECT_EQ(I(-65), Hex("ff 81"));
  EXPECT_EQ(I(-1), Hex("01"));
}

// The format description's own example: type P struct{X, Y, Z int; Name string}
// as P{3, 4, 5, "Pythagoras"}, pinned as bytes.
TEST(GobTest, DecodesPinnedStruct) {
  // The first message has 0x2a = 42 bytes and starts with ff 81, id -65, so it defines type 65.
  // The second has 21 bytes and id 65 (ff 82). In it, 01 06 is a step to the next field and 6 >> 1
  // = 3 for X; the last field is a length of 10, the text and the closing 0.
  StringSource src(
      Hex("2a ff 81 03 01 01 01 50 01 ff 82 00 01 04 01 01 58 01 04 00 01 01 59 01 04 00"
          " 01 01 5a 01 04 00 01 04 4e 61 6d 65 01 0c 00 00 00"
          " 15 ff 82 01 06 01 08 01 0a 01 0a 50 79 74 68 61 67 6f 72 61 73 00"));
  Decoder dec(src);
  Result<Value> v = dec.Next();
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_NE(dec.Type(65), nullptr);
  EXPECT_EQ(dec.Type(65)->name, "P");
  ASSERT_EQ(v->fields.size(), 4u);
  EXPECT_EQ(v->Field("X")->i, 3);
  EXPECT_EQ(v->Field("Z")->i, 5);
  EXPECT_EQ(v->Field("Name")->bytes, "Pythagoras");
  // Both messages are used up, so the stream ends between messages and not inside one.
  EXPECT_TRUE(dec.Next().error().Is(ErrorCode::kEOF));
}

TEST(GobTest, SingletonValuesCarryALeadingZero) {
  // Five messages but four values: the array definition is absorbed by the third call to Next. The
  // array's own message holds the leading 0, the count 2, then 1 and 300.
  StringSource src(ValueMsg(kIntId, U(0) + I(-7)) + ValueMsg(kStringId, U(0) + S("x")) + ArrayDef(65, kUintId, 2) +
                   ValueMsg(65, U(0) + U(2) + U(1) + U(300)) + ValueMsg(kFloatId, U(0) + F(-0.25)));
  Decoder dec(src);
  EXPECT_EQ(dec.Next()->i, -7);
  EXPECT_EQ(dec.Next()->bytes, "x");
  Result<Value> arr = dec.Next();
  ASSERT_TRUE(arr.ok()) << arr.error().message();
  ASSERT_EQ(arr->elems.size(), 2u);
  EXPECT_EQ(arr->elems[1].u, 300u);
  EXPECT_EQ(dec.Next()->f, -0.25);
}

TEST(GobTest, MapOfRecords) {
  // The map names type 66 before that type is defined. This works because ids are resolved only
  // when a value needs them.
  StringSource src(MapDef(65, kIntId, 66) + StructDef(66, "R", {{"A", kStringId}, {"B", kBoolId}}) +
                   ValueMsg(65, U(0) + U(2) + I(-3) + Struct({{0, S("x")}}) + I(4) + Struct({{1, U(1)}})));
  Decoder dec(src);
  Result<Value> m = dec.Next();
  ASSERT_TRUE(m.ok()) << m.error().message();
  // Two entries give four elements, keys at 0 and 2 and records at 1 and 3.
  ASSERT_EQ(m->elems.size(), 4u);
  EXPECT_EQ(m->elems[0].i, -3);
  EXPECT_EQ(m->elems[1].Field("A")->bytes, "x");
  EXPECT_EQ(m->elems[1].Field("B"), nullptr);  // zero: not sent
  EXPECT_TRUE(m->elems[3].Field("B")->b);
}

// A stream written by Go's own encoder (tools/samplesender): its type
// definitions (a pointer field, an interface, a map of byte slices) and its
// records decode to what the sender put in.
TEST(QuerySampleTest, StreamWrittenByGo) {
  std::ifstream f(TQ_GOB_TESTDATA "/go_samples.gob", std::ios::binary);
  ASSERT_TRUE(f);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Reads of 100 bytes ignore message boundaries, so messages have to be put together from several
  // reads.
  StringSource src(bytes, 100);
  QuerySampleDecoder dec(src);
  const char* statements[] = {
      "select name, tier from customer where customer_id = 42 /* app=web */",
      "update corder set status = 'shipped' where order_id = 9001",
      "select sku, price from product where category = 'books' order by price limit 20",
      "insert into cart_item (customer_id, sku, quantity) values (42, 'B-7', 1)",
  };
  // Eight records run through the four statements twice, so anything tied to i % 4 appears in two
  // of them.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    Result<api_client::QuerySample> r = dec.Next();
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The unsigned sum stays within 64 bits and fills all eight bytes, so a value cut to a
    // narrower or signed type would show.
    EXPECT_EQ(r->Query, 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(i % 4));
    EXPECT_EQ(r->Database, "commerce");
    EXPECT_EQ(r->User, "app");
    EXPECT_EQ(r->Origin, "10.0.0.7:5123");
    EXPECT_EQ(r->Host, 42u);
    EXPECT_GT(r->Ts, 1700000000u);
    EXPECT_DOUBLE_EQ(r->Latency, 0.0125 + (i % 7) / 1000.0);
    EXPECT_EQ(r->Text, statements[i % 4]);
    EXPECT_EQ(r->ConnectionId, "c-" + std::to_string(i % 5));
    // Plan and failed rules come with records 1 and 5 only. Checking absence in the others also
    // shows that nothing carries over from the record before.
    EXPECT_EQ(r->Plan.has_value(), i % 4 == 1);
    if (i % 4 == 1) {
      EXPECT_EQ(*r->Plan, nlohmann::json(R"({"plan":"Route","keyspace":"commerce"})"));
      ASSERT_EQ(r->FailedRules.size(), 1u);
      EXPECT_EQ(r->FailedRules[0].Message, "full scan");
      // The explicit length is needed because the first byte is zero and would otherwise end the
      // string.
      EXPECT_EQ(r->Internal.at("k"), std::string("\x00\xff", 2));
    }
    EXPECT_EQ(r->ExplainError.has_value(), i % 4 == 2);
    if (i % 4 == 2) {
      EXPECT_EQ(r->SampleError, "Duplicate entry");
      EXPECT_EQ(r->ExplainError->Code, -1064);
      EXPECT_EQ(r->ExplainError->CodeStr, "ER_X");
    }
  }
  EXPECT_EQ(dec.Next().error().code(), ErrorCode::kEOF);
}

TEST(QuerySampleTest, AllFields) {
  // The same stream is fed whole, one byte at a time and in sevens. Small chunks make refills fall
  // inside length prefixes as well as bodies, and the result must not depend on that.
  for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{7}}) {
    Result<api_client::QuerySample> r = DecodeOne(SampleTypes() + ValueMsg(kSample, FullSample()), chunk);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const api_client::QuerySample& s = *r;
    EXPECT_EQ(s.Query, UINT64_MAX);
    EXPECT_EQ(s.Database, "shop");
    EXPECT_EQ(s.User, "app");
    EXPECT_EQ(s.Origin, "10.0.0.7:5123");
    EXPECT_EQ(s.ApplicationName, "cart");
    EXPECT_EQ(s.Host, UINT64_MAX);
    EXPECT_EQ(s.Ts, 1700000000u);
    EXPECT_EQ(s.Latency, 1.5);
    EXPECT_EQ(s.Text, "select 1");
    EXPECT_TRUE(s.Truncated);
    EXPECT_EQ(s.SampleError, "boom");
    EXPECT_EQ(s.SampleWarnings, 3u);
    ASSERT_TRUE(s.Plan.has_value());
    EXPECT_EQ(*s.Plan, nlohmann::json(R"({"plan":1})"));
    ASSERT_EQ(s.FailedRules.size(), 2u);
    EXPECT_EQ(s.FailedRules[0].Id, "r1");
    EXPECT_EQ(s.FailedRules[0].Message, "m1");
    EXPECT_EQ(s.FailedRules[1].Id, "r2");
    // An empty message must not take over the text of the rule before it.
    EXPECT_EQ(s.FailedRules[1].Message, "");
    ASSERT_TRUE(s.ExplainError.has_value());
    EXPECT_EQ(s.ExplainError->Code, -1064);
    EXPECT_EQ(s.ExplainError->CodeStr, "ER_X");
    EXPECT_EQ(s.ExplainError->Message, "bad");
    EXPECT_EQ(s.ConnectionId, "c-9");
    EXPECT_EQ(s.Internal, (std::map<std::string, std::string>{{"a", std::string("\x00\xff", 2)}, {"b", ""}}));
    EXPECT_EQ(s.TextEmptyReason, "text-disabled");
  }
}

TEST(QuerySampleTest, OmittedFieldsStayEmptyAndStreamContinues) {
  // The second record sends field 12, Plan, as a zero-length type name, which is how a nil
  // interface is written. It must read the same as a Plan that was not sent. The types are defined
  // once and serve both records.
  StringSource src(SampleTypes() + ValueMsg(kSample, Struct({{6, U(5)}})) +
                   ValueMsg(kSample, Struct({{12, S("")}, {17, S("x")}})));
  QuerySampleDecoder dec(src);
  Result<api_client::QuerySample> a = dec.Next();
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->Ts, 5u);
  EXPECT_EQ(a->Query, 0u);
  EXPECT_TRUE(a->Text.empty());
  EXPECT_FALSE(a->Plan.has_value());
  EXPECT_FALSE(a->ExplainError.has_value());
  EXPECT_TRUE(a->FailedRules.empty());
  Result<api_client::QuerySample> b = dec.Next();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_FALSE(b->Plan.has_value());  // nil interface
  EXPECT_EQ(b->TextEmptyReason, "x");
  EXPECT_TRUE(dec.Next().error().Is(ErrorCode::kEOF));
}

TEST(QuerySampleTest, UnknownFieldsAreSkipped) {
  // Extra fields of every shape around known ones: a record with a map and a
  // slice, a float, an interface holding a record, a byte array.
  auto fields = kSampleFields;
  // Each insertion shifts the fields after it. Extra moves every known field up by one and Weight
  // those from Ts's successor on by one more, so Ts goes from 6 to 7 and Plan from 12 to 14. The
  // indexes in the value below follow this changed order.
  fields.insert(fields.begin(), {"Extra", 71});
  fields.insert(fields.begin() + 8, {"Weight", kFloatId});
  fields.push_back({"Shape", kInterfaceId});
  fields.push_back({"Hash", 74});
  const std::string types = SampleTypes(fields) +
                            StructDef(71, "Extra", {{"M", 72}, {"L", 73}, {"Plan", kInterfaceId}}) +
                            MapDef(72, kStringId, 73) + SliceDef(73, kComplexId) + ArrayDef(74, kUintId, 3) +
                            StructDef(kPoint, "Point", {{"X", kIntId}});
  const std::string point = Struct({{0, I(9)}});
  // An interface value is its type name, the concrete id, a byte count and the payload. The count
  // must match the payload, since it is what the decoder uses to pass over the record.
  const std::string iface = S("main.Point") + I(kPoint) + U(point.size()) + point;
  // Field 0 is a map with one key and a slice of two complex numbers, hence four floats. Field 1
  // is a slice of one complex number, and field 2 an interface inside the skipped record.
  const std::string extra =
      Struct({{0, U(1) + S("k") + U(2) + F(1) + F(2) + F(3) + F(4)}, {1, U(1) + F(5) + F(6)}, {2, iface}});
  // Known fields stand on both sides of the unknown ones. If a skip used too few or too many
  // bytes, the known values after it would come out wrong or the message would not end where it
  // should.
  const std::string value = Struct({{0, extra},
                                    {1, U(42)},
                                    {7, U(9)},
                                    {8, F(2.5)},
                                    {14, iface},  // Plan holding a record: left absent
                                    {19, S("reason")},
                                    {20, iface},
                                    {21, U(3) + U(1) + U(2) + U(3)}});
  Result<api_client::QuerySample> r = DecodeOne(types + ValueMsg(kSample, value));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Query, 42u);
  EXPECT_EQ(r->Ts, 9u);
  EXPECT_FALSE(r->Plan.has_value());
  EXPECT_EQ(r->TextEmptyReason, "reason");
}

TEST(QuerySampleTest, ValueBeforeItsFieldTypesIsAnError) {
  // The record type is accepted although the types of its fields are missing. The error comes only
  // when field 13 is sent and its type id is looked up.
  Result<api_client::QuerySample> r =
      DecodeOne(StructDef(kSample, "QuerySample", kSampleFields) + ValueMsg(kSample, Struct({{13, U(0)}})));
  EXPECT_EQ(r.error().message(), "gob: unknown type id or corrupted data");
}

// Hostile or broken streams: each ends in an error, never a crash, a hang or
// a large allocation.
TEST(GobTest, HostileStreams) {
  const std::string types = SampleTypes();
  std::string flood;
  // 1100 definitions with distinct ids exceed the default limit of 1024, so no duplicate error can
  // come first.
  for (int i = 0; i < 1100; ++i) flood += SliceDef(100 + i, kIntId);
  // Type 80 has itself as its only field. Each 01 steps into that field, one level deeper, and the
  // zeros would close the levels again; 100 levels pass the limit of 32.
  std::string deep =
      StructDef(80, "T", {{"Next", 80}}) + ValueMsg(80, std::string(100, '\x01') + std::string(100, '\0'));
  // A slice of itself does the same with counts: after the leading 0, each 01 opens a slice of one
  // element.
  std::string deep_slices = SliceDef(80, 80) + ValueMsg(80, U(0) + std::string(100, '\x01') + U(0));

  struct Case {
    const char* name;
    std::string stream;
    std::string error;  // a prefix of the expected message
  };
  // Each case breaks one rule so that a single check answers. The count fc 01 00 00 00 is four
  // bytes worth 16777216, above the 8 MiB cap. A record has 18 fields, so a first delta of 19 is
  // one too far. The string case selects field 1 and claims 1000 bytes where two follow.
  const std::vector<Case> cases = {
      {"truncated body", types + Hex("0a ff 82 01"), "unexpected EOF"},
      {"truncated count", Hex("fe 01"), "unexpected EOF"},
      {"over the message cap", Hex("fc 01 00 00 00"), "gob: invalid message length 16777216"},
      {"zero-length message", Hex("00"), "gob: invalid message length 0"},
      {"nine-byte uint", Msg(Hex("f7 01 01 01 01 01 01 01 01 01")), "gob: encoded unsigned integer out of range"},
      {"uint longer than the message", types + Msg(I(kSample) + Hex("01 fa 01")), "gob: invalid uint data length"},
      {"string past the message", types + ValueMsg(kSample, U(2) + U(1000) + "ab"), "gob: string data too long"},
      {"slice count past the message", types + ValueMsg(kSample, U(14) + U(1u << 30) + U(0)), "gob: decoding slice"},
      {"map count past the message", types + ValueMsg(kSample, U(17) + U(1000) + U(0)), "gob: decoding map"},
      {"field delta out of bounds", types + ValueMsg(kSample, U(19) + U(1) + U(0)), "gob: bad data: field numbers"},
      {"interface length past the message",
       types + ValueMsg(kSample, U(13) + S("string") + I(kStringId) + U(90) + U(0)), "gob: invalid interface value"},
      {"interface name past the message", types + ValueMsg(kSample, U(13) + U(200)), "gob: invalid type name length"},
      {"unknown type id", ValueMsg(99, U(0)), "gob: unknown type id"},
      {"predefined id redefined", SliceDef(6, kIntId), "gob: duplicate type received"},
      {"type defined twice", SliceDef(70, kIntId) + SliceDef(70, kIntId), "gob: duplicate type received"},
      {"wire type with no variant", Msg(I(-70) + U(0)), "gob: bad wire type"},
      {"definition flood", flood, "gob: too many type definitions (limit 1024)"},
      {"deep struct nesting", deep, "gob: nesting too deep (limit 32)"},
      {"deep slice nesting", deep_slices, "gob: nesting too deep (limit 32)"},
      {"non-zero singleton delta", ValueMsg(kIntId, U(1) + I(1)), "gob: decode: corrupted data: non-zero delta"},
      {"extra data after a value", types + ValueMsg(kSample, U(0) + U(0)), "gob: extra data in buffer"},
      {"array length mismatch", ArrayDef(70, kIntId, 3) + ValueMsg(70, U(0) + U(2) + I(1) + I(2)),
       "gob: length mismatch in decodeArray"},
      {"wrong field type",
       StructDef(kSample, "QuerySample", {{"Ts", kStringId}}) + ValueMsg(kSample, Struct({{0, S("x")}})),
       "gob: wrong type (uint32) for received field QuerySample.Ts"},
      {"value out of range", types + ValueMsg(kSample, Struct({{6, U(1ull << 32)}})), "value for \"Ts\" out of range"},
      {"not a record", ValueMsg(kStringId, U(0) + S("x")), "gob: type mismatch in decoder"},
      {"no fields match", StructDef(70, "Other", {{"A", kIntId}}) + ValueMsg(70, U(0)),
       "gob: type mismatch: no fields matched"},
  };
  for (const Case& c : cases) {
    StringSource src(c.stream);
    QuerySampleDecoder dec(src);
    Result<api_client::QuerySample> r = dec.Next();
    ASSERT_FALSE(r.ok()) << c.name;
    // Only the start of the message is compared, because some cases leave out the figures that
    // follow.
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << c.name << ": " << r.error().message();
    EXPECT_EQ(dec.Next().error(), r.error()) << c.name << ": errors are sticky";
  }
}

TEST(GobTest, ValueBudgetPerMessage) {
  // One hundred empty strings take one zero byte each, so the count passes the size check and only
  // the budget can stop it. The slice itself is charged first, which leaves room for 49 strings;
  // the fiftieth fails.
  StringSource src(SliceDef(70, kStringId) + ValueMsg(70, U(0) + U(100) + std::string(100, '\0')));
  Decoder dec(src, Limits{.max_values = 50});
  EXPECT_EQ(dec.Next().error().message(), "gob: too many values in one message (limit 50)");
}

// Every cut of a good stream and every single-byte change of it decodes or
// fails cleanly.
TEST(GobTest, CutsAndFlipsNeverCrash) {
  const std::string stream = SampleTypes() + ValueMsg(kSample, FullSample());
  // The cuts start at 0, an empty stream. Cuts between messages give kEOF, the others
  // kUnexpectedEOF; a shortened stream may not be reported as corrupt.
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    StringSource src(stream.substr(0, cut));
    QuerySampleDecoder dec(src);
    Result<api_client::QuerySample> r = dec.Next();
    ASSERT_FALSE(r.ok()) << cut;
    EXPECT_TRUE(r.error().Is(ErrorCode::kEOF) || r.error().Is(ErrorCode::kUnexpectedEOF)) << r.error().message();
  }
  for (size_t pos = 0; pos < stream.size(); ++pos) {
    // The masks change the lowest bit, which carries the sign of signed integers, the top bit,
    // which separates one-byte numbers from length prefixes, and all bits at once.
    for (uint8_t x : {0x01, 0x80, 0xff}) {
      std::string bad = stream;
      bad[pos] = static_cast<char>(bad[pos] ^ x);
      StringSource src(bad);
      QuerySampleDecoder dec(src);
      // The outcome is not checked, because a changed byte can still make a valid record. The loop
      // stops at the first error or after four records; getting through it is the test.
      for (int i = 0; i < 4 && dec.Next().ok(); ++i) {
      }
    }
  }
}

}  // namespace
}  // namespace tq::gob
