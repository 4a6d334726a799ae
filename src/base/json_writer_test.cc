/*
 * Compares the writer's output byte for byte with literal JSON, and tests the float and base64
 * helpers on their own.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace tq {
namespace {

TEST(JsonWriterTest, RecordsKeepMemberOrderAndEscapeForHtml) {
  JsonWriter w;
  const uint8_t bytes[] = {0xde, 0xad, 0xbe, 0xef, 0x00};
  // The five bytes make one full base64 group and two left over, hence the single '='. In "ctl",
  // e2 80 a8 is U+2028 and the lone ff is invalid UTF-8.
  w.BeginObject()
      .Key("z").String("<a&b>")
      .Key("a").Bytes(bytes)
      .Key("n").UintAsText(18446744073709551615ULL)
      .Key("list").BeginArray().Int(-1).Double(0.5).Bool(true).Null().EndArray()
      .Key("ctl").String("\t\n\x01\b\f\"\\\xe2\x80\xa8\xff")
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"z":"\u003ca\u0026b\u003e","a":"3q2+7wA=","n":"18446744073709551615",)"
            R"("list":[-1,0.5,true,null],"ctl":"\t\n\u0001\b\f\"\\\u2028\ufffd"})");
  EXPECT_TRUE(w.error().ok());
}

TEST(JsonWriterTest, GenericValuesSortKeys) {
  JsonWriter w;
  w.Value(nlohmann::json::parse(R"({"b":{"y":1,"x":[2.5]},"a":"t","c":null})"));
  EXPECT_EQ(w.str(), R"({"a":"t","b":{"x":[2.5],"y":1},"c":null})");
}

TEST(JsonWriterTest, FloatText) {
  // 1e20 and 0.000001 still print as plain decimals, while 1e21 and 1e-7 take the exponent form.
  // Negative zero keeps its sign.
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1e21, "1e+21"}, {1e20, "100000000000000000000"}, {0.000001, "0.000001"},
               {1e-7, "1e-7"},  {1.5e-10, "1.5e-10"},            {-0.0, "-0"},
               {0, "0"},        {123456789, "123456789"},        {0.1, "0.1"}};
  for (const Case& c : cases) EXPECT_EQ(JsonFloat(c.v), c.want);
  JsonWriter w;
  w.BeginArray().Double(std::nan("")).EndArray();
  EXPECT_EQ(w.str(), "[null]");
  EXPECT_EQ(w.error().message(), "json: unsupported value: NaN");
}

TEST(JsonWriterTest, Base64RoundTrip) {
  // Lengths 0 to 6 reach each remainder modulo three at least twice.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    Result<std::string> back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode(std::string_view("foobar")), "Zm9vYmFy");
  // In turn: a character outside the alphabet, a length that is no multiple of four, and padding
  // before the last group.
  EXPECT_FALSE(Base64Decode("Zm9v!mFy").ok());
  EXPECT_FALSE(Base64Decode("Zm9").ok());
  EXPECT_FALSE(Base64Decode("Zg==Zg==").ok());
}

}  // namespace
}  // namespace tq
