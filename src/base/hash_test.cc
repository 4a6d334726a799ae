#include "base/hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tq {
namespace {

TEST(HashTest, Md5KnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(Md5First64("The quick brown fox jumps over the lazy dog"), 0x9e107d9d372bb682ULL);
}

// Every length around the padding's edges (55/56 and 119/120 bytes need one
// more block for the length) against the system's crypto library.
TEST(HashTest, Md5MatchesTheCryptoLibraryAtEveryLength) {
  std::string data;
  for (size_t n = 0; n <= 300; ++n) {
    Md5Sum want{};
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), want.data(), &len, EVP_md5(), nullptr), 1);
    EXPECT_EQ(Md5(data), want) << "length " << n;
    data += static_cast<char>('a' + (n * 7) % 26 + (n % 3 == 0 ? 0x60 : 0));
  }
}

// Texts hashed four at a time give the sums they give one at a time: every
// pair of lengths at the padding's edges (one to five blocks) side by side,
// each length in every lane, and the counts of texts that end in a group
// filled up with empty texts or in one text alone.
TEST(HashTest, Md5ManyEqualsOneAtATime) {
  std::string text;
  for (int i = 0; i < 301; ++i) text += static_cast<char>('A' + (i * 11) % 57);
  const size_t lengths[] = {0, 1, 55, 56, 63, 64, 100, 119, 120, 128, 200, 299};
  std::vector<std::string_view> texts;
  for (size_t a : lengths) {
    for (size_t b : lengths) {
      texts.emplace_back(text.data(), a);
      texts.emplace_back(text.data() + 2, b);
    }
  }
  for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, size_t{9}, texts.size()}) {
    const std::span<const std::string_view> some(texts.data(), count);
    std::vector<uint64_t> got(count);
    Md5First64Many(some, got);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(got[i], Md5First64(some[i])) << "count " << count << " text " << i;
  }
}

TEST(HashTest, Crc64XzCheckAndIncrementalUse) {
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Crc64(""), 0u);
  EXPECT_EQ(Crc64Update(Crc64("12345"), "6789"), Crc64("123456789"));
}

}  // namespace
}  // namespace tq
