/*
 * Builds JSON text by appending to one string, with no tree in between. A value method first goes
 * through BeforeValue, which settles the comma from a stack holding one flag per open object or
 * array, and then appends its own text; a key does the same and marks that the value after it
 * needs no comma. Generic values are walked by recursion through these same methods, so they can
 * be mixed with direct calls. The caller must close each container it opens and give each object
 * member a key before its value.
 */
#include "base/json_writer.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace tq {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  auto flush = [&](size_t upto) { out.append(s.substr(start, upto - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // The other control bytes and '<', '>' and '&' land here. '<' is 0x3C, so its two nibbles
        // give "3c".
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const utf8::Decoded d = utf8::Decode(s.substr(i));
    // ASCII was handled above, so width 1 can only mean a malformed sequence. One byte is skipped
    // and decoding resumes at the next, so a run of bad bytes can give several replacement
    // characters.
    if (d.width == 1) {  // invalid byte
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Both are legal in JSON strings, but older JavaScript treats them as line ends inside a
    // string literal.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush(i);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  flush(s.size());
  out += '"';
}

std::string JsonFloat(double v) {
  const double a = std::fabs(v);
  char fmt = 'f';
  // Zero is left out of the lower bound, since it would otherwise count as tiny and take the
  // exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) fmt = 'e';
  std::string s = FormatFloat(v, fmt, -1);
  if (fmt == 'e') {
    // e-09 reads better as e-9.
    const size_t n = s.size();
    // For "1e-07" n is 5, and the '0' at index 3 goes, which gives "1e-7". "1e-10" has no zero
    // there and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string Base64Encode(std::span<const uint8_t> b) {
  std::string out;
  // Rounds up to whole groups of four characters: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left over fills two characters, its low bits padded with zeros: "f" is 0x66, which
  // splits into 25 and 32 and gives "Zg==".
  if (i + 1 == b.size()) {
    const uint32_t v = uint32_t(b[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Only padded input is accepted, so a length that is no multiple of four fails at once; empty
// input gives an empty string.
Result<std::string> Base64Decode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return Error::New(ErrorCode::kInvalid, "illegal base64 data: bad length");
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + k];
      // Padding counts only in the last group, in its fourth place, or in its third when the
      // fourth is '=' too. Anywhere else '=' falls through to `val`, which returns -1, so
      // "Zg==Zg==" fails at byte 2.
      if (c == '=' && i + 4 == s.size() && k >= 2 && (k == 3 || s[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = val(c);
      if (v[k] < 0 || pad > 0) {
        return Error::New(ErrorCode::kInvalid, Sprintf("illegal base64 data at input byte %d", i + k));
      }
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(n >> 16);
    // Padded places hold zero bits and must yield no bytes: "Zm8=" has pad 1 and gives the two
    // bytes of "fo".
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// A value after a key only clears the mark, because the key has written the comma. For [1,2] the
// first Int finds the flag true, writes no comma and clears it; the second finds it false and
// writes one. At the top level the stack is empty and nothing is added.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  // Must run before the push: the comma belongs to the enclosing container, not to the new one.
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  // Needs an open container, as pop_back on an empty vector is undefined. The enclosing flag was
  // cleared when this object began, so the next sibling gets its comma.
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += ':';
  // Set last, so that the next BeforeValue call, the one for this member's value, uses it up.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Bytes(std::span<const uint8_t> b) {
  BeforeValue();
  // The base64 alphabet holds no character that JsonWriter escapes, so the text goes out directly.
  out_ += '"';
  out_ += Base64Encode(b);
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  if (!std::isfinite(v)) {
    // Keeps the first error only. Null calls BeforeValue itself, so this branch must not call it
    // too, or a second comma could appear.
    if (!error_) error_ = Error::New("json: unsupported value: " + FormatFloat(v, 'g', -1));
    return Null();
  }
  BeforeValue();
  out_ += JsonFloat(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::IntAsText(int64_t v) {
  BeforeValue();
  // Quoted digits survive readers that parse numbers as doubles, which hold every integer exactly
  // only up to 2^53.
  out_ += '"' + std::to_string(v) + '"';
  return *this;
}

JsonWriter& JsonWriter::UintAsText(uint64_t v) {
  BeforeValue();
  out_ += '"' + std::to_string(v) + '"';
  return *this;
}

// `json` must be one complete value: its text is not parsed, and the comma logic counts it as a
// single item.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

// Recursion goes as deep as the value is nested. A NaN or infinity inside is recorded as in
// Double, and the rest is still written.
JsonWriter& JsonWriter::Value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: return Null();
    case T::boolean: return Bool(v.get<bool>());
    case T::string: return String(v.get_ref<const std::string&>());
    case T::number_integer: return Int(v.get<int64_t>());
    case T::number_unsigned: return Uint(v.get<uint64_t>());
    case T::number_float: return Double(v.get<double>());
    case T::binary: {
      const auto& bin = v.get_binary();
      return Bytes(std::span<const uint8_t>(bin.data(), bin.size()));
    }
    case T::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      return EndArray();
    case T::object:
      BeginObject();
      for (const auto& [key, value] : v.items()) {  // std::map keeps keys sorted
        Key(key);
        Value(value);
      }
      return EndObject();
  }
  return *this;
}

}  // namespace tq
