/*
 * Checks how text is written into typed variables and how they read back as text. Most cases run
 * through SetAndShow, which uses a fresh variable per call and folds the outcome into one string,
 * so a single comparison covers both the error and the value left behind. Lists, choices and
 * versions are bound by hand instead, because those tests set the same object repeatedly and carry
 * its state from one step to the next. The last part binds types defined here, to show what a
 * foreign type must offer.
 */
#include "config/value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tq::config {
namespace {

using namespace std::chrono_literals;

// What setting a variable from a text gives: its new text form, or the error.
template <class T>
std::string SetAndShow(T initial, std::string_view text) {
  // Declared before the binding made from its address, so it is destroyed after it.
  T v = initial;
  std::unique_ptr<Value> val = BindValue(&v);
  // An error converts to true. The kept value is read after the failed Set, so a half-applied
  // change would show up in the string.
  if (Error err = val->Set(text)) return "error: " + err.message() + " (kept " + val->String() + ")";
  return val->String();
}

TEST(Value, Integers) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  // No accepted case yields 3, the starting value, so a Set that wrote nothing cannot pass for a
  // success. A leading zero means octal: 017 is 1 * 8 + 7 = 15, and 08 fails because 8 is no octal
  // digit. An underscore is accepted only singly and between digits.
  const Case cases[] = {
      {"42", "42"},
      {"-7", "-7"},
      {"+7", "7"},
      {"0x1F", "31"},
      {"0o17", "15"},
      {"017", "15"},
      {"0b101", "5"},
      {"0", "0"},
      {"1_000", "1000"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "error: value out of range (kept 3)"},
      {"", "error: parse error (kept 3)"},
      {"abc", "error: parse error (kept 3)"},
      {"2e+06", "error: parse error (kept 3)"},  // what a JSON 2000000 turns into
      {"1.5", "error: parse error (kept 3)"},
      {" 1", "error: parse error (kept 3)"},
      {"0x", "error: parse error (kept 3)"},
      {"1__0", "error: parse error (kept 3)"},
      {"_1", "error: parse error (kept 3)"},
      {"08", "error: parse error (kept 3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(SetAndShow<int64_t>(3, c.text), c.want) << c.text;

  // The variable's width sets the range; unsigned variables take no sign.
  EXPECT_EQ(SetAndShow<int32_t>(3, "2147483648"), "error: value out of range (kept 3)");
  EXPECT_EQ(SetAndShow<int32_t>(3, "-2147483648"), "-2147483648");
  // An 8-bit variable must be shown as a number, not as a character.
  EXPECT_EQ(SetAndShow<uint8_t>(3, "255"), "255");
  EXPECT_EQ(SetAndShow<uint8_t>(3, "256"), "error: value out of range (kept 3)");
  EXPECT_EQ(SetAndShow<uint64_t>(3, "18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(SetAndShow<uint64_t>(3, "18446744073709551616"), "error: value out of range (kept 3)");
  // A sign on an unsigned variable is a parse error, not a range error.
  EXPECT_EQ(SetAndShow<uint64_t>(3, "-1"), "error: parse error (kept 3)");
}

TEST(Value, BoolsFloatsDurationsTexts) {
  // Starting from the opposite value proves that Set really wrote.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(SetAndShow(false, t), "true");
  for (std::string_view t : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(SetAndShow(true, t), "false");
  EXPECT_EQ(SetAndShow(true, "yes"), "error: parse error (kept true)");
  EXPECT_EQ(SetAndShow(true, ""), "error: parse error (kept true)");

  EXPECT_EQ(SetAndShow(1.0, "0.5"), "0.5");
  EXPECT_EQ(SetAndShow(1.0, "2e+06"), "2e+06");
  EXPECT_EQ(SetAndShow(1.0, "1000000"), "1e+06");
  EXPECT_EQ(SetAndShow(1.0, "360"), "360");
  EXPECT_EQ(SetAndShow(1.0, "-Inf"), "-Inf");
  // Hexadecimal floats need a binary exponent: 0x1p-2 is 1 * 2^-2 = 0.25, while a bare 0x1 is
  // among the refused texts below.
  EXPECT_EQ(SetAndShow(1.0, "0x1p-2"), "0.25");
  EXPECT_EQ(SetAndShow(1.0, ".5e1"), "5");
  EXPECT_EQ(SetAndShow(1.0, "1e400"), "error: value out of range (kept 1)");
  // Too small a number quietly becomes 0, whereas too large a one is an error.
  EXPECT_EQ(SetAndShow(1.0, "1e-400"), "0");
  for (std::string_view t : {"", "abc", "1e", "1.2.3", "0x1", " 1", "1 ", "+nan"}) {
    EXPECT_EQ(SetAndShow(1.0, t), "error: parse error (kept 1)") << t;
  }
  // NaN compares unequal even to itself, hence isnan.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));

  EXPECT_EQ(SetAndShow<Duration>(15s, "1m30s"), "1m30s");
  EXPECT_EQ(SetAndShow<Duration>(15s, "120s"), "2m0s");
  // A duration without a unit is refused.
  EXPECT_EQ(SetAndShow<Duration>(15s, "10"), "error: parse error (kept 15s)");

  EXPECT_EQ(SetAndShow<std::string>("x", ""), "");
  EXPECT_EQ(SetAndShow<std::string>("x", "a b,c"), "a b,c");
}

TEST(Value, StringSliceChooseAndVersion) {
  StringSlice s{"uuid"};
  std::unique_ptr<Value> sv = BindValue(&s);
  EXPECT_EQ(sv->String(), "uuid");
  EXPECT_TRUE(sv->Set(",a,,b,").ok());
  EXPECT_EQ(s.Items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sv->String(), "a,b");
  // Unlike the scalar kinds, a list does not keep its old items on this error: it ends up empty.
  EXPECT_EQ(sv->Set(",,").message(), "empty list");
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(sv->String(), "");

  StringChoose c({{"false", 0}, {"query-log", 1}}, "false");
  std::unique_ptr<Value> cv = BindValue(&c);
  EXPECT_TRUE(cv->Set("query-log").ok());
  EXPECT_EQ(c.Number(), 1);
  // A refused choice leaves the earlier one in place.
  EXPECT_EQ(cv->Set("querylog").message(), "value not allowed");
  EXPECT_EQ(cv->String(), "query-log");
  EXPECT_FALSE(cv->IsBoolFlag());

  Version v("1.9.155");
  std::unique_ptr<Value> vv = BindValue(&v);
  EXPECT_EQ(vv->String(), "1.9.155");
  EXPECT_FALSE(vv->Set("2").ok());
  EXPECT_EQ(v.str(), "1.9.155");
}

// Another module's own option types: through their own setter and text form,
// or as the plain kind under an enumeration.
enum class Level : int { kInfo = 4 };

struct Delimiters {
  std::string d = "= ";
  // The length is checked before the assignment, so a refused text leaves d unchanged.
  Error Set(std::string_view t) {
    if (t.size() != 2) return Error::New("must be 2 characters");
    d = std::string(t);
    return Error();
  }
  std::string String() const { return d; }
};

struct Toggle {
  bool on = false;
  // Accepts every text; whatever is not exactly "true" switches it off.
  Error Set(std::string_view t) {
    on = t == "true";
    return Error();
  }
  std::string String() const { return on ? "true" : "false"; }
  bool IsBoolFlag() const { return true; }
};

TEST(Value, OwnTypes) {
  // 6 has no enumerator; the enumeration is handled as its underlying int.
  EXPECT_EQ(SetAndShow(Level::kInfo, "6"), "6");
  EXPECT_EQ(SetAndShow(Level::kInfo, "x"), "error: parse error (kept 4)");
  EXPECT_EQ(SetAndShow(Delimiters{}, ":;"), ":;");
  EXPECT_EQ(SetAndShow(Delimiters{}, ":"), "error: must be 2 characters (kept = )");
  Toggle t;
  EXPECT_TRUE(BindValue(&t)->IsBoolFlag());
  bool b = false;
  EXPECT_TRUE(BindValue(&b)->IsBoolFlag());
}

}  // namespace
}  // namespace tq::config
