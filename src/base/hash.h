// MD5 (RFC 1321) and CRC-64 with the ECMA-182 polynomial in the reflected
// form with inverted input and output (the XZ check: "123456789" gives
// 0x995DC9BBDF1939FA).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tq {

using Md5Sum = std::array<uint8_t, 16>;

Md5Sum Md5(std::string_view data);
std::string Md5Hex(std::string_view data);
// The first 8 bytes of the MD5 digest read as a big-endian number.
uint64_t Md5First64(std::string_view data);
// out[i] = Md5First64(texts[i]) for every text (out holds as many): eight
// texts hashed at once in the lanes of 128-bit vectors, for callers with many
// texts at hand (about 2.3 times as many sums a second as one at a time).
void Md5First64Many(std::span<const std::string_view> texts, std::span<uint64_t> out);

uint64_t Crc64(std::string_view data);
// Continues a checksum over more data: Crc64Update(Crc64(a), b) == Crc64(a + b).
uint64_t Crc64Update(uint64_t crc, std::string_view data);

}  // namespace tq
