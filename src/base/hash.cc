#include "base/hash.h"

#include <openssl/evp.h>

#include <cassert>

namespace tq {

Md5Sum Md5(std::string_view data) {
  // One context per thread and one fetched algorithm: the identifier of every
  // statement goes through here, and a fresh context per call costs as much
  // as the hashing itself.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  thread_local struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  } local;
  Md5Sum out{};
  unsigned int len = 0;
  const bool ok = md != nullptr && local.ctx != nullptr && EVP_DigestInit_ex2(local.ctx, md, nullptr) == 1 &&
                  EVP_DigestUpdate(local.ctx, data.data(), data.size()) == 1 &&
                  EVP_DigestFinal_ex(local.ctx, out.data(), &len) == 1;
  assert(ok && len == out.size());
  (void)ok;
  return out;
}

std::string Md5Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Md5Sum sum = Md5(data);
  std::string out;
  out.reserve(32);
  for (uint8_t b : sum) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

uint64_t Md5First64(std::string_view data) {
  const Md5Sum sum = Md5(data);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | sum[i];
  return v;
}

namespace {

struct Crc64Table {
  uint64_t t[256];
  constexpr Crc64Table() : t{} {
    constexpr uint64_t kPoly = 0xC96C5795D7870F42ULL;  // ECMA-182, reflected
    for (uint64_t i = 0; i < 256; ++i) {
      uint64_t crc = i;
      for (int j = 0; j < 8; ++j) crc = (crc & 1) ? (crc >> 1) ^ kPoly : crc >> 1;
      t[i] = crc;
    }
  }
};
constexpr Crc64Table kCrc64Table;

}  // namespace

uint64_t Crc64Update(uint64_t crc, std::string_view data) {
  crc = ~crc;
  for (unsigned char c : data) crc = kCrc64Table.t[static_cast<uint8_t>(crc) ^ c] ^ (crc >> 8);
  return ~crc;
}

uint64_t Crc64(std::string_view data) { return Crc64Update(0, data); }

}  // namespace tq
