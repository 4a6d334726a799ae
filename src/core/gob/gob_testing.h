// A minimal encoder of the record stream, written from the format
// description, for tests and the demo's sample sender: primitives, type
// definitions, messages, and the sample record as the capture agent defines
// it.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gob/gob.h"

namespace tq::gob::testing {

// Values below 128 take one byte; larger ones take a byte holding the negated byte count, then the
// big-endian bytes without leading zeros. 256 becomes FE 01 00.
inline std::string U(uint64_t x) {
  if (x < 0x80) return std::string(1, static_cast<char>(x));
  std::string be;
  for (; x != 0; x >>= 8) be.insert(be.begin(), static_cast<char>(x & 0xff));
  return static_cast<char>(256 - be.size()) + be;
}
// The sign goes in bit 0 and negatives are complemented first, so small magnitudes stay short: -1
// encodes as 01, and -65 as the unsigned 129.
inline std::string I(int64_t x) { return U(x < 0 ? (~static_cast<uint64_t>(x) << 1) | 1 : static_cast<uint64_t>(x) << 1); }
inline std::string S(std::string_view s) { return U(s.size()) + std::string(s); }
// Reversing the bytes turns the usual trailing zeros of a double into leading zeros, which U
// drops: 1.5 is 3FF8000000000000 and shrinks to FE F8 3F.
inline std::string F(double d) { return U(__builtin_bswap64(std::bit_cast<uint64_t>(d))); }
inline std::string Msg(const std::string& body) { return U(body.size()) + body; }

// A struct value from (field index, encoded value) pairs in field order.
inline std::string Struct(const std::vector<std::pair<int, std::string>>& fields) {
  std::string out;
  // Starting at -1 makes field 0 a delta of 1, since a delta of 0 means the end of the struct.
  // Indexes must therefore rise strictly: a repeated one would write the terminator early.
  int last = -1;
  for (const auto& [index, value] : fields) {
    out += U(index - last) + value;
    last = index;
  }
  return out + U(0);
}
inline std::string Common(std::string_view name, TypeId id) { return Struct({{0, S(name)}, {1, I(id)}}); }

inline std::string StructDef(TypeId id, std::string_view name, const std::vector<std::pair<std::string, TypeId>>& fields) {
  std::string list = U(fields.size());
  for (const auto& [n, t] : fields) list += Struct({{0, S(n)}, {1, I(t)}});
  // The negative id marks a type definition. The outer field index selects the kind: 2 for structs
  // here, and 0, 1 and 3 for arrays, slices and maps below.
  return Msg(I(-id) + Struct({{2, Struct({{0, Common(name, id)}, {1, list}})}}));
}
inline std::string SliceDef(TypeId id, TypeId elem) {
  return Msg(I(-id) + Struct({{1, Struct({{0, Common("", id)}, {1, I(elem)}})}}));
}
inline std::string ArrayDef(TypeId id, TypeId elem, int64_t len) {
  return Msg(I(-id) + Struct({{0, Struct({{0, Common("", id)}, {1, I(elem)}, {2, I(len)}})}}));
}
inline std::string MapDef(TypeId id, TypeId key, TypeId elem) {
  return Msg(I(-id) + Struct({{3, Struct({{0, Common("", id)}, {1, I(key)}, {2, I(elem)}})}}));
}
// Nothing is put between id and value, so for a non-struct value the caller must supply gob's
// leading zero byte itself.
inline std::string ValueMsg(TypeId id, const std::string& value) { return Msg(I(id) + value); }

// The sender's sample record, defined before the types its fields name.
inline constexpr TypeId kSample = 65, kRules = 66, kExplain = 67, kInternal = 68, kRule = 69, kPoint = 70;
// Positions here are the indexes FullSample writes, such as 12 for Plan, so reordering the list
// means renumbering there.
inline const std::vector<std::pair<std::string, TypeId>> kSampleFields = {
    {"Query", kUintId},
    {"Database", kStringId},
    {"User", kStringId},
    {"Origin", kStringId},
    {"ApplicationName", kStringId},
    {"Host", kUintId},
    {"Ts", kUintId},
    {"Latency", kFloatId},
    {"Text", kBytesId},
    {"Truncated", kBoolId},
    {"SampleError", kStringId},
    {"SampleWarnings", kUintId},
    {"Plan", kInterfaceId},
    {"FailedRules", kRules},
    {"ExplainError", kExplain},
    {"ConnectionId", kStringId},
    {"Internal", kInternal},
    {"TextEmptyReason", kStringId},
};
inline std::string SampleTypes(std::vector<std::pair<std::string, TypeId>> fields = kSampleFields) {
  return StructDef(kSample, "QuerySample", fields) + SliceDef(kRules, kRule) +
         StructDef(kRule, "RuleResult", {{"Id", kStringId}, {"Message", kStringId}}) +
         StructDef(kExplain, "ExplainError", {{"Code", kIntId}, {"CodeStr", kStringId}, {"Message", kStringId}}) +
         MapDef(kInternal, kStringId, kBytesId);
}
// The length covers the zero byte gob puts before a non-struct value: for "ab" it is 4, counting
// 00 02 61 62.
inline std::string StringIface(std::string_view s) {
  const std::string value = U(0) + S(s);
  return S("string") + I(kStringId) + U(value.size()) + value;
}
// The second rule omits its Message, as gob does for zero values. The explicit length 2 in
// Internal keeps the NUL byte from ending the string early.
inline std::string FullSample() {
  return Struct({
      {0, U(UINT64_MAX)},
      {1, S("shop")},
      {2, S("app")},
      {3, S("10.0.0.7:5123")},
      {4, S("cart")},
      {5, U(UINT64_MAX)},
      {6, U(1700000000)},
      {7, F(1.5)},
      {8, S("select 1")},
      {9, U(1)},
      {10, S("boom")},
      {11, U(3)},
      {12, StringIface(R"({"plan":1})")},
      {13, U(2) + Struct({{0, S("r1")}, {1, S("m1")}}) + Struct({{0, S("r2")}})},
      {14, Struct({{0, I(-1064)}, {1, S("ER_X")}, {2, S("bad")}})},
      {15, S("c-9")},
      {16, U(2) + S("a") + S(std::string("\x00\xff", 2)) + S("b") + S("")},
      {17, S("text-disabled")},
  });
}


}  // namespace tq::gob::testing
