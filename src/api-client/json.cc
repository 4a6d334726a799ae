/*
 * Reads JSON answers into typed maps and passes already-encoded JSON to the writer.
 * DecodeFirstValue parses the text, and the map decoders then work on the parsed value through the
 * shared DecodeMap, which supplies the null handling and error policy. The raw pair works on text
 * alone: ValidateRawJson checks it, and WriteRawJson relies on that validity while it compacts and
 * escapes.
 */
#include "api-client/json.h"

#include <sstream>

namespace tq::api_client {

namespace {

// The default also takes in null, so callers deal with null before they report a type error.
std::string KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

Error TypeError(const nlohmann::json& v, std::string_view type) {
  return Error::New("json: cannot unmarshal " + KindName(v) + " into a value of type " + std::string(type));
}

template <class T, class Fn>
Error DecodeMap(const nlohmann::json& v, std::map<std::string, T>* out, std::string_view type, Fn element) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return TypeError(v, type);
  Error first;
  for (const auto& [key, value] : v.items()) {
    T decoded{};
    // A bad member is skipped, not fatal: {"a":"x","b":1,"c":"y"} read as texts stores a and c and
    // returns the error for b. With several bad members the one reported is the first in key
    // order, since the parsed object is sorted.
    if (Error err = element(value, &decoded); err) {
      if (!first) first = err;
      continue;
    }
    (*out)[key] = std::move(decoded);
  }
  return first;
}

}  // namespace

Result<nlohmann::json> DecodeFirstValue(std::string_view body) {
  const size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return ErrEOF();
  // Extraction from a stream stops after one value, whereas the library's parse of a string
  // rejects trailing text. So {"a":1} followed by other text still gives the object.
  std::istringstream in{std::string(body.substr(start))};
  nlohmann::json v;
  try {
    in >> v;  // reads one value; what follows it is left alone
  } catch (const nlohmann::json::exception& e) {
    // Not only syntax errors: a number beyond the range of a double (1e400)
    // is an out_of_range error, and the reader has others.
    const std::string what = e.what();
    // The library has no separate code for truncation, so its message text decides: {"a": gives
    // kUnexpectedEOF. Check this wording when the library changes.
    if (what.find("unexpected end of input") != std::string::npos) {
      return Error::New(ErrorCode::kUnexpectedEOF, "unexpected EOF");
    }
    return Error::New(ErrorCode::kInvalid, "json: " + what);
  }
  return v;
}

Error DecodeStringMap(const nlohmann::json& v, std::map<std::string, std::string>* out) {
  return DecodeMap(v, out, "map[string]string", [](const nlohmann::json& e, std::string* s) {
    if (e.is_null()) return Error();
    if (!e.is_string()) return TypeError(e, "string");
    *s = e.get<std::string>();
    return Error();
  });
}

Error DecodeIntMap(const nlohmann::json& v, std::map<std::string, int64_t>* out) {
  return DecodeMap(v, out, "map[string]int", [](const nlohmann::json& e, int64_t* n) {
    if (e.is_null()) return Error();
    if (e.is_number_integer()) {
      *n = e.get<int64_t>();
      return Error();
    }
    if (e.is_number_unsigned()) {
      if (e.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return TypeError(e, "int");
      *n = static_cast<int64_t>(e.get<uint64_t>());
      return Error();
    }
    // Numbers written with a fraction or exponent are refused even when whole: 1.0 is parsed as
    // floating point.
    return TypeError(e, "int");
  });
}

Error ValidateRawJson(std::string_view raw) {
  // The whole text must be one value, unlike in DecodeFirstValue, which ignores what follows.
  if (!nlohmann::json::accept(raw)) return Error::New(ErrorCode::kInvalid, "json: invalid raw JSON value");
  return Error();
}

void WriteRawJson(JsonWriter& w, std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        out += c;
        // Copies the escaped character unseen, so that \" does not end the text.
        if (i + 1 < raw.size()) out += raw[++i];
        break;
      case '"':
        in_string = false;
        out += c;
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        // U+2028 and U+2029 end lines in some readers.
        if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
            (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
          out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          // Skips the other two bytes of the three-byte character; the loop steps past the first.
          i += 2;
        } else {
          out += c;
        }
    }
  }
  w.Raw(out);
}

}  // namespace tq::api_client
