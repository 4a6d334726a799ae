// The writer of every JSON document the program sends.
//
// Members come out in the order they are written; `Value` writes generic
// values with object keys in ascending byte order. Texts escape '<', '>' and
// '&' as \u003c, \u003e and \u0026 (and U+2028, U+2029), invalid UTF-8 becomes
// U+FFFD, byte strings are base64, and floats use the shortest text that reads
// back exactly: plain decimals, or the exponent form below 1e-6 and from 1e21
// on. A NaN or infinite float cannot be written: the writer records the error
// ("json: unsupported value: NaN") and writes null in its place.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tq {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Bytes(std::span<const uint8_t> b);  // base64 text
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // An integer written as a JSON string of its decimal digits.
  JsonWriter& IntAsText(int64_t v);
  JsonWriter& UintAsText(uint64_t v);
  // Already encoded JSON, copied as it is.
  JsonWriter& Raw(std::string_view json);
  // A generic value; objects with sorted keys.
  JsonWriter& Value(const nlohmann::json& v);

  // Key and value in one call, for records.
  template <class F>
  JsonWriter& Member(std::string_view key, F&& write_value) {
    Key(key);
    write_value(*this);
    return *this;
  }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // The first value that could not be written, if any.
  const Error& error() const { return error_; }

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> first_;  // per open object/array: no member written yet
  bool after_key_ = false;
  Error error_;
};

// A JSON string literal of `s` with the escaping above.
void AppendJsonString(std::string& out, std::string_view s);
// The JSON number text of a 64-bit float (finite values only).
std::string JsonFloat(double v);
// Standard base64 with padding.
std::string Base64Encode(std::span<const uint8_t> b);
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
Result<std::string> Base64Decode(std::string_view s);

}  // namespace tq
