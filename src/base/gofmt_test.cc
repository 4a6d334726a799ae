/*
 * Pins the exact text that the formatting, quoting and duration functions produce, comparing whole
 * strings so that a stray space or digit fails. Sprintf wraps its arguments as type-erased entries
 * for one shared formatter, so the cases exercise both the compile-time choice by type and the
 * run-time reading of verbs. The tests share no state, and the duration cases also feed their text
 * back through the parser.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "base/duration.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

TEST(GofmtTest, VerbsOfScalars) {
  EXPECT_EQ(Sprintf("%s|%v|%q|%+q|%#v", "a\"b", "x", "tab\there", "héllo", "q"),
            R"(a"b|x|"tab\there"|"h\u00e9llo"|"q")");
  EXPECT_EQ(Sprintf("%d %v %x %X %016x %o %b %c", 42, -7, 255, 255, uint64_t{0xABCDEF}, 8, 5, 'A'),
            "42 -7 ff FF 0000000000abcdef 10 101 A");
  // Zero padding goes between the sign and the digits, and the sign counts towards the width: -42
  // in five columns is -0042.
  EXPECT_EQ(Sprintf("%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 42, 42), "   42|42   |-0042|+42| 42");
  EXPECT_EQ(Sprintf("%t %v", true, false), "true false");
  EXPECT_EQ(Sprintf("%-27s|", "log-level"), "log-level                  |");
  EXPECT_EQ(Sprintf("%.2f %.3s %5.1f|%-8.3f|", 2.0 / 3.0, "abcdef", 3.14159, 1.5), "0.67 abc   3.1|1.500   |");
  EXPECT_EQ(Sprintf("%#v %#v %#v", uint64_t{255}, int64_t{-3}, "x"), R"(0xff -3 "x")");
  EXPECT_EQ(Sprintf("100%% %s", "sure"), "100% sure");
}

TEST(GofmtTest, FloatsUseTheShortestRoundTripText) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1048576, "1.048576e+06"}, {2e6, "2e+06"},   {100000, "100000"},  {123456.7, "123456.7"},
      {0.1, "0.1"},              {1e-5, "1e-05"},  {0.0001, "0.0001"},  {0, "0"},
      {-0.0, "-0"},              {1.5, "1.5"},     {1e21, "1e+21"},     {3.0, "3"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  // The table sits on both sides of the switch to an exponent: 100000 and 0.0001 stay plain, while
  // 2e6 and 1e-5 do not.
  for (const Case& c : cases) EXPECT_EQ(Sprintf("%v", c.v), c.want) << c.want;
  EXPECT_EQ(Sprintf("%v", std::nan("")), "NaN");
  EXPECT_EQ(FormatFloatPlain(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloatPlain(0.000001), "0.000001");
  EXPECT_EQ(FormatFloatPlain(1234.5678), "1234.5678");
  EXPECT_EQ(FormatFloat(1234.5678, 'e', 3), "1.235e+03");
  // Under 'g' the precision counts significant digits, so 3 leaves 1.23, whereas 'e' above counts
  // digits after the point and gives 1.235.
  EXPECT_EQ(FormatFloat(1234.5678, 'g', 3), "1.23e+03");
  EXPECT_EQ(FormatFloat(0.125, 'f', 2), "0.12");  // ties to even on the exact value
  // Widened to double, 0.1f is about 0.10000000149; FormatValue passes 32 as the bit size so that
  // the shortest text is still 0.1.
  EXPECT_EQ(Sprintf("%v", 0.1f), "0.1");  // floats print at their own width
}

TEST(GofmtTest, QuotingEscapesWhatDoesNotPrint) {
  EXPECT_EQ(Quote("a\nb\x01\x7f\\\""), R"("a\nb\x01\x7f\\\"")");
  EXPECT_EQ(Quote("\xff\xfe ok"), R"("\xff\xfe ok")");  // invalid UTF-8 byte by byte
  EXPECT_EQ(Quote("\xed\xa0\x80"), R"("\xed\xa0\x80")");  // a surrogate is not UTF-8
  EXPECT_EQ(Quote("日本\u200b"), "\"日本\\u200b\"");
  EXPECT_EQ(QuoteToASCII("日本😀"), R"("\u65e5\u672c\U0001f600")");
  EXPECT_EQ(Sprintf("%#q", "plain"), "`plain`");
}

TEST(GofmtTest, CompositesErrorsAndAbsentValues) {
  std::vector<std::string> list{"a", "b c"};
  std::map<std::string, int> m{{"z", 1}, {"a", 2}};
  std::unordered_map<std::string, std::string> um{{"-b", "2"}, {"-a", "1"}};
  // The directive is handed down to the elements unchanged, so %q quotes the items and leaves the
  // brackets bare.
  EXPECT_EQ(Sprintf("%v %q %#v", list, list, list), R"([a b c] ["a" "b c"] []string{"a", "b c"})");
  EXPECT_EQ(Sprintf("%v", m), "map[a:2 z:1]");
  // An unordered_map has no fixed iteration order; this text is stable only because FormatValue
  // sorts the entries by key.
  EXPECT_EQ(Sprintf("%#v", um), R"(map[string]string{"-a":"1", "-b":"2"})");
  EXPECT_EQ(Sprintf("%v|%s|%v", Error::New("boom"), Error(), std::optional<int>()), "boom|<nil>|<nil>");
  EXPECT_EQ(Sprintf("%v %s %d", 90s, 1500us, 2s), "1m30s 1.5ms 2000000000");
  EXPECT_EQ(Sprintf("%T %T %T %T", 1.5, std::string("x"), list, true), "float64 string []string bool");
}

TEST(GofmtTest, GenericJsonValuesPrintAsDecodedValues) {
  const nlohmann::json v = nlohmann::json::parse(R"({"b":[1,"x",true,null],"a":1048576})");
  EXPECT_EQ(Sprintf("%v", v), "map[a:1.048576e+06 b:[1 x true <nil>]]");
  EXPECT_EQ(Sprintf("%#v", v["b"]), R"([]interface {}{1, "x", true, interface {}(nil)})");
  EXPECT_EQ(Sprintf("%T|%T|%T", v["a"], v["b"], v), "float64|[]interface {}|map[string]interface {}");
}

TEST(GofmtTest, ArgumentMismatchesAreVisible) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%s %d", "only"), "only %!d(MISSING)");
  EXPECT_EQ(Sprintf("none", 1, "a"), "none%!(EXTRA int=1, string=a)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %!(NOVERB)");
}

TEST(GofmtTest, PrintSpacingRules) {
  // Of the four gaps only the one between 1 and 2 has no text on either side, so it alone gets a
  // space.
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c"), "a1 2bc");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
}

TEST(GofmtTest, ErrorfKeepsTheWrappedCode) {
  Error e = Errorf("reading: %w", ErrEOF());
  EXPECT_EQ(e.message(), "reading: EOF");
  EXPECT_TRUE(e.Is(ErrorCode::kEOF));
  // The message would be the same with %v, but only %w makes Errorf look for an Error argument to
  // take the code from; here the code stays kOther.
  EXPECT_FALSE(Errorf("reading: %v", ErrEOF()).Is(ErrorCode::kEOF));
}

TEST(DurationTest, FormatAndParse) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0s, "0s"},       {30s, "30s"},           {90s, "1m30s"},        {1500us, "1.5ms"},
      {2h, "2h0m0s"},   {1us, "1\u00b5s"},      {999ns, "999ns"},      {-1500ms, "-1.5s"},
      {5500ms, "5.5s"}, {3723s + 500ms, "1h2m3.5s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    Result<Duration> back = ParseDuration(c.text);
    // Ends the test on a failed parse, since the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
  EXPECT_EQ(*ParseDuration("1h15m"), 75min);
  EXPECT_EQ(*ParseDuration("+.5s"), 500ms);
  EXPECT_EQ(*ParseDuration("0"), 0s);
  EXPECT_EQ(ParseDuration("").error().message(), R"(time: invalid duration "")");
  EXPECT_EQ(ParseDuration("10").error().message(), R"(time: missing unit in duration "10")");
  EXPECT_EQ(ParseDuration("1d").error().message(), R"(time: unknown unit "d" in duration "1d")");
  // This is about 3.6e22 nanoseconds, far beyond the 9.2e18 a signed 64-bit count can hold.
  EXPECT_FALSE(ParseDuration("9999999999h").ok());
  EXPECT_FALSE(ParseDuration(".s").ok());
}

}  // namespace
}  // namespace tq
