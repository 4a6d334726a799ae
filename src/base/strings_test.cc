/*
 * Table-driven checks of the text helpers: each table pairs inputs with exact results, including
 * empty input, bytes outside ASCII and the exact wording of address errors.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

TEST(StringsTest, Trim) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  // Covers text made up only of cutset bytes, which must become empty, and a byte outside the
  // cutset that shields those behind it: with only space and tab to cut, "\r\n a \t\r" stays
  // whole. The bytes c2 a0 are a no-break space in UTF-8.
  const struct {
    std::string_view in, cutset, want;
  } cases[] = {
      {" \t\n\v\f\ra b\r\n ", kSpace, "a b"},
      {"   ", kSpace, ""},
      {"", kSpace, ""},
      {"\xc2\xa0x\xc2\xa0", kSpace, "\xc2\xa0x\xc2\xa0"},  // only ASCII space counts
      {"\r\n a \t\r", " \t", "\r\n a \t\r"},
      {" \t\r a\r\n", " \t\r", "a\r\n"},
      {"\"'x'\"", "\"'", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.in, c.cutset), c.want) << '"' << c.in << '"';
    // Compares contents, so the rows with the ASCII space set also check that TrimSpace agrees
    // with Trim.
    if (c.cutset == kSpace) {
      EXPECT_EQ(TrimSpace(c.in), c.want) << '"' << c.in << '"';
    }
  }
  EXPECT_EQ(TrimLeft(" \ta \t", " \t"), "a \t");
  EXPECT_EQ(TrimRight(" \ta \t", " \t"), " \ta");
}

TEST(StringsTest, CaseFolding) {
  const struct {
    std::string_view a, b;
    // The bracket and '@' rows sit just outside the letter range, where simply masking the case
    // bit would wrongly report a match.
    bool equal;
  } cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"gzip", "gzip ", false},
      {"[", "{", false},  // 0x5B and 0x7B differ only in the case bit
      {"@", "`", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  EXPECT_EQ(ToLower("Mixed-CASE [Z]@09 \xc3\x89"), "mixed-case [z]@09 \xc3\x89");
}

TEST(StringsTest, ReplaceAll) {
  const struct {
    std::string in;
    std::string_view from, to, want;
  } cases[] = {
      {"/c/%h-%t/%h", "%h", "42", "/c/42-%t/42"},
      {"aaa", "a", "aa", "aaaaaa"},  // what was put in is not searched again
      {"aaaa", "aa", "a", "aa"},
      {"abc", "", "x", "abc"},
      {"abc", "z", "x", "abc"},
      {"pw pw", "pw", "", " "},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.in, c.from, c.to), c.want) << c.in << " " << c.from;
}

TEST(StringsTest, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string>;
  // Each row has one piece more than it has separators, so a lone comma gives two empty pieces.
  const std::pair<std::string_view, V> cases[] = {
      {"", V{""}},
      {"a", V{"a"}},
      {",", V{"", ""}},
      {"a,,b,", V{"a", "", "b", ""}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Split(in, ','), want) << '"' << in << '"';
}

TEST(StringsTest, SplitHostPort) {
  const struct {
    std::string_view in, host, port;
  } good[] = {
      {"[fe80::1]:443", "fe80::1", "443"},
      {"h:80", "h", "80"},
      {":80", "", "80"},  // empty parts are the caller's to refuse
      {"h:", "h", ""},
      {"[]:1", "", "1"},
  };
  for (const auto& c : good) {
    auto r = SplitHostPort(c.in);
    // Stops the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
  // The order of the checks decides the message. The empty string has no colon, so it is refused
  // before its first byte is read. In "[a]]:80" the first ']' is at 2 and the last colon at 4; the
  // byte at 3 is no colon, so the port counts as missing before the scan for stray brackets is
  // reached.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"host", "address host: missing port in address"},
      {"", "address : missing port in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"[a]]:80", "address [a]]:80: missing port in address"},
  };
  for (const auto& [in, want] : bad) {
    auto r = SplitHostPort(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().message(), want);
    EXPECT_TRUE(r.error().Is(ErrorCode::kInvalid)) << in;
  }
}

TEST(StringsTest, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(JoinHostPort("fe80::1", "443"), "[fe80::1]:443");
  EXPECT_EQ(JoinHostPort("h", "1"), "h:1");
  // Joining and splitting must be inverse for a host with colons: the brackets added by one are
  // removed by the other.
  auto back = SplitHostPort(JoinHostPort("::1", "80"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, std::make_pair(std::string("::1"), std::string("80")));
}

}  // namespace
}  // namespace tq
