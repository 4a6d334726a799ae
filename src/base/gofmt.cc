/*
 * Turns values into text with printf-style directives, using the verbs, error marks and type names
 * of Go's fmt package. Format parses each directive into a Directive and passes it to the
 * argument's own format function; the formatters here work from the same Directive and mostly end
 * in Pad, which applies the width. Floats first become a Digits value by way of std::to_chars, and
 * AppendE or AppendF then lays the digits out. A wrong verb or argument count is not returned as
 * an error but leaves a mark starting with %! in the output.
 */
#include "base/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/utf8.h"

namespace tq {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Decimal digits of a double: value = 0.d1d2d3... x 10^dp, no trailing zeros.
struct Digits {
  std::string d;
  int dp = 0;
};

// Expects the exponent form that std::to_chars writes, so s must hold an e. 1.5e+03 gives digits
// 15 and dp 4, that is 0.15 x 10^4; zero gives no digits and dp 0, which the append functions
// allow for.
Digits ParseScientific(std::string_view s) {
  const size_t e = s.find('e');
  Digits out;
  for (char c : s.substr(0, e)) {
    if (c != '.') out.d += c;
  }
  int exp = 0;
  // std::from_chars accepts a minus sign but no plus, so only the plus is stepped over.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// Shortest digits of the value at its own width (sig < 0), or rounded to
// `sig` significant digits.
template <class F>
Digits ScientificDigits(F v, int sig) {
  char buf[64];
  // std::to_chars counts precision as digits after the first one, hence sig - 1; the overload
  // without a precision gives the fewest digits that read back to the same F.
  std::to_chars_result r =
      sig < 0 ? std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific)
              : std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific,
                              std::max(sig - 1, 0));
  return ParseScientific(std::string_view(buf, r.ptr - buf));
}

// Digits rounded to `prec` places after the decimal point.
Digits FixedDigits(double v, int prec) {
  char buf[400];
  std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed, prec);
  std::string_view s(buf, r.ptr - buf);
  const size_t point = s.find('.');
  std::string_view ip = s.substr(0, point);
  std::string_view fp = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
  Digits out;
  out.d = std::string(ip) + std::string(fp);
  // With prec 2, 0.05 arrives as digits 005 and dp 1; dropping two leading zeros leaves 5 and
  // moves dp to -1, since 0.5 x 10^-1 is the same value.
  out.dp = static_cast<int>(ip.size());
  size_t lead = 0;
  while (lead < out.d.size() && out.d[lead] == '0') ++lead;
  out.d.erase(0, lead);
  out.dp -= static_cast<int>(lead);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  if (out.d.empty()) out.dp = 0;
  return out;
}

// Writes one digit, prec digits after the point and an exponent of at least two digits. Digits 15
// with dp 4 and prec 3 give 1.500e+03: the missing places are filled with zeros, because Digits
// keeps no trailing ones.
void AppendE(std::string& dst, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) dst += '-';
  dst += d.d.empty() ? '0' : d.d[0];
  if (prec > 0) {
    dst += '.';
    int i = 1;
    const int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    if (i < m) {
      dst.append(d.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) dst += '0';
  }
  dst += fmt;
  int exp = d.d.empty() ? 0 : d.dp - 1;
  dst += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) {
    dst += '0';
    dst += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    dst += static_cast<char>('0' + exp / 10);
    dst += static_cast<char>('0' + exp % 10);
  } else {
    dst += static_cast<char>('0' + exp / 100);
    dst += static_cast<char>('0' + exp / 10 % 10);
    dst += static_cast<char>('0' + exp % 10);
  }
}

void AppendF(std::string& dst, bool neg, const Digits& d, int prec) {
  if (neg) dst += '-';
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    dst.append(d.d, 0, m);
    for (; m < d.dp; ++m) dst += '0';
  } else {
    dst += '0';
  }
  if (prec > 0) {
    dst += '.';
    for (int i = 1; i <= prec; ++i) {
      // Place i after the point takes digit dp + i - 1, and an index outside the digits stands for
      // a zero. With digit 5 and dp -1, place 1 asks for index -1 and place 2 for index 0, giving
      // 0.05.
      const int j = d.dp + i - 1;
      dst += (0 <= j && j < nd) ? d.d[j] : '0';
    }
  }
}

void AppendHexByte(std::string& out, unsigned char c, const char* digits) {
  out += digits[c >> 4];
  out += digits[c & 0xF];
}

void AppendQuoted(std::string& buf, std::string_view s, char quote, bool ascii_only) {
  buf += quote;
  size_t i = 0;
  while (i < s.size()) {
    const utf8::Decoded r = utf8::Decode(s.substr(i));
    // A byte that is not valid UTF-8 decodes as the error rune with width 1, whereas a real U+FFFD
    // takes three bytes and is treated as any other rune. Escaping the raw byte keeps its value
    // visible.
    if (r.width == 1 && r.rune == utf8::kRuneError) {
      buf += "\\x";
      AppendHexByte(buf, static_cast<unsigned char>(s[i]), kLowerHex);
      i += 1;
      continue;
    }
    i += r.width;
    const char32_t c = r.rune;
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      buf += '\\';
      buf += static_cast<char>(c);
      continue;
    }
    if (ascii_only) {
      if (c < 0x80 && utf8::IsPrint(c)) {
        buf += static_cast<char>(c);
        continue;
      }
    } else if (utf8::IsPrint(c)) {
      utf8::Append(buf, c);
      continue;
    }
    switch (c) {
      case '\a': buf += "\\a"; break;
      case '\b': buf += "\\b"; break;
      case '\f': buf += "\\f"; break;
      case '\n': buf += "\\n"; break;
      case '\r': buf += "\\r"; break;
      case '\t': buf += "\\t"; break;
      case '\v': buf += "\\v"; break;
      default:
        if (c < ' ' || c == 0x7f) {
          buf += "\\x";
          AppendHexByte(buf, static_cast<unsigned char>(c), kLowerHex);
        } else if (c < 0x10000) {
          buf += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) buf += kLowerHex[(c >> shift) & 0xF];
        } else {
          buf += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) buf += kLowerHex[(c >> shift) & 0xF];
        }
    }
  }
  buf += quote;
}

// Tells whether s can stand unchanged in a backquoted literal, which has no escapes: invalid
// bytes, a byte order mark, a backquote and control characters other than tab rule it out, and so
// does a newline.
bool CanBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const utf8::Decoded r = utf8::Decode(s.substr(i));
    i += r.width;
    if (r.width > 1) {
      if (r.rune == 0xFEFF) return false;
      continue;
    }
    if (r.rune == utf8::kRuneError) return false;
    if ((r.rune < ' ' && r.rune != '\t') || r.rune == '`' || r.rune == 0x7F) return false;
  }
  return true;
}

std::string_view ValueText(const gofmt::Arg& a, std::string& scratch) {
  scratch.clear();
  gofmt::Directive plain;
  a.format(scratch, plain, a.value);
  return scratch;
}

}  // namespace

// A negative prec asks for the shortest digits that read back to the same value; prec is then
// derived from the digit count so that the append functions print just those. 1.25 has digits 125
// and dp 1, so 'f' gets nd - dp, or 2 places. A fmt other than e, E and f takes the g path.
std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (bits == 32) v = static_cast<float>(v);
  const bool neg = std::signbit(v);
  const bool shortest = prec < 0;
  Digits d;
  if (shortest) {
    // Digits are judged at the value's own width, so a 32-bit 0.1 gives 0.1 and not
    // 0.10000000149011612.
    d = bits == 32 ? ScientificDigits(static_cast<float>(v), -1) : ScientificDigits(v, -1);
    const int nd = static_cast<int>(d.d.size());
    switch (fmt) {
      case 'e':
      case 'E': prec = std::max(nd - 1, 0); break;
      case 'f': prec = std::max(nd - d.dp, 0); break;
      default: prec = nd; break;
    }
  } else {
    switch (fmt) {
      case 'e':
      case 'E': d = ScientificDigits(v, prec + 1); break;
      case 'f': d = FixedDigits(v, prec); break;
      default:
        if (prec == 0) prec = 1;
        d = ScientificDigits(v, prec);
        break;
    }
  }
  std::string out;
  const int nd = static_cast<int>(d.d.size());
  switch (fmt) {
    case 'e':
    case 'E': AppendE(out, neg, d, prec, fmt); break;
    case 'f': AppendF(out, neg, d, prec); break;
    default: {  // 'g', 'G'
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // Shortest output switches to the exponent form from a million on.
      if (shortest) eprec = 6;
      const int exp = d.dp - 1;
      // In shortest form 0.0001 has exponent -4 and prints plainly, while 0.00001 prints 1e-05;
      // 999999 stays plain and 1234567 prints 1.234567e+06.
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        AppendE(out, neg, d, prec - 1, fmt == 'G' ? 'E' : 'e');
      } else {
        // prec counts significant digits here, so the places after the point are what dp leaves
        // over. 100000 has one digit and dp 6, which gives 0 places, and AppendF fills in the
        // zeros.
        if (prec > d.dp) prec = nd;
        AppendF(out, neg, d, std::max(prec - d.dp, 0));
      }
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, '"', false);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, '"', true);
  return out;
}

namespace gofmt {

// Width counts runes, not bytes. Zeros go before the text as it stands, sign included, so
// FormatFloating and the last step of FormatInteger clear dir.zero before they call this. Left
// alignment fills with spaces whatever dir.zero says.
void Pad(std::string& out, const Directive& dir, std::string_view text) {
  const int n = static_cast<int>(utf8::RuneCount(text));
  if (dir.width <= n) {
    out += text;
    return;
  }
  const size_t pad = static_cast<size_t>(dir.width - n);
  if (dir.minus) {
    out += text;
    out.append(pad, ' ');
  } else {
    out.append(pad, dir.zero ? '0' : ' ');
    out += text;
  }
}

void BadVerb(std::string& out, const Directive& dir, std::string_view type_name, std::string_view value) {
  out += "%!";
  out += dir.verb;
  out += '(';
  out += type_name;
  out += '=';
  out += value;
  out += ')';
}

void FormatBool(std::string& out, const Directive& dir, bool v) {
  if (dir.verb == 'v' || dir.verb == 't') {
    Pad(out, dir, v ? "true" : "false");
  } else {
    BadVerb(out, dir, "bool", v ? "true" : "false");
  }
}

// mag is the absolute value and neg its sign, so the lowest int64 fits. Digits are written
// backwards into tmp, whose 80 bytes hold the 64 digits of a full binary value; precision, prefix
// and sign are then added in that order.
void FormatInteger(std::string& out, const Directive& dir, uint64_t mag, bool neg, bool is_signed,
                   std::string_view type_name) {
  int base = 10;
  const char* digits = kLowerHex;
  char verb = dir.verb;
  if (verb == 'v' && dir.sharpV && !is_signed) {
    // Unsigned values print in hexadecimal in literal form.
    base = 16;
    std::string s = "0x";
    char tmp[32];
    int w = 32;
    do {
      tmp[--w] = kLowerHex[mag % 16];
      mag /= 16;
    } while (mag);
    s.append(tmp + w, 32 - w);
    Pad(out, dir, s);
    return;
  }
  switch (verb) {
    case 'v':
    case 'd': base = 10; break;
    case 'b': base = 2; break;
    case 'o':
    case 'O': base = 8; break;
    case 'x': base = 16; break;
    case 'X': base = 16; digits = kUpperHex; break;
    case 'c': {
      std::string s;
      utf8::Append(s, static_cast<char32_t>(mag));
      Pad(out, dir, s);
      return;
    }
    case 'q': {
      std::string s;
      utf8::Append(s, static_cast<char32_t>(mag));
      std::string q = Quote(s);
      q.front() = q.back() = '\'';
      Pad(out, dir, q);
      return;
    }
    default: {
      std::string value = neg ? "-" : "";
      value += std::to_string(mag);
      BadVerb(out, dir, type_name, value);
      return;
    }
  }
  char tmp[80];
  int w = sizeof tmp;
  do {
    tmp[--w] = digits[mag % static_cast<uint64_t>(base)];
    mag /= static_cast<uint64_t>(base);
  } while (mag);
  std::string num(tmp + w, sizeof tmp - w);
  if (dir.prec >= 0 && static_cast<int>(num.size()) < dir.prec) {
    num.insert(0, static_cast<size_t>(dir.prec) - num.size(), '0');
  }
  if (dir.sharp) {
    if (base == 16) num.insert(0, verb == 'X' ? "0X" : "0x");
    if (base == 8 && num[0] != '0') num.insert(0, "0");
    if (base == 2) num.insert(0, "0b");
  }
  if (verb == 'O') num.insert(0, "0o");
  std::string sign = neg ? "-" : dir.plus ? "+" : dir.space ? " " : "";
  if (dir.zero && !dir.minus && dir.width > 0 && dir.prec < 0) {
    const int total = static_cast<int>(sign.size() + num.size());
    if (dir.width > total) num.insert(0, static_cast<size_t>(dir.width - total), '0');
    out += sign;
    out += num;
    return;
  }
  Directive plain = dir;
  // The zero flag gives way to a precision: %06.3d of -42 gives two spaces and -042.
  plain.zero = false;
  Pad(out, plain, sign + num);
}

void FormatFloating(std::string& out, const Directive& dir, double v, int bits, std::string_view type_name) {
  char verb = dir.verb;
  int prec = dir.prec;
  switch (verb) {
    case 'v': verb = 'g'; break;
    case 'g':
    case 'G':
    case 'e':
    case 'E': break;
    case 'f':
    // FormatFloat has no case for F and would treat it as g.
    case 'F': verb = 'f'; break;
    default: BadVerb(out, dir, type_name, FormatFloat(v, 'g', -1, bits)); return;
  }
  // Without a precision, f and e use 6 places, while g keeps the negative value and prints the
  // shortest digits: %f of 1.5 gives 1.500000 and %g gives 1.5.
  if (prec < 0 && (verb == 'f' || verb == 'e' || verb == 'E')) prec = 6;
  std::string num = FormatFloat(v, verb, prec, bits);
  if (num == "NaN" || num == "+Inf" || num == "-Inf") {
    if (num == "NaN" && (dir.plus || dir.space)) num.insert(0, dir.plus ? "+" : " ");
    if (num == "+Inf" && !dir.plus) num = dir.space ? " Inf" : "+Inf";
    Directive nz = dir;
    nz.zero = false;
    Pad(out, nz, num);
    return;
  }
  std::string sign;
  // The sign is taken off so that zeros can go between it and the digits: %08.3f of -3.14159 gives
  // -003.142.
  if (num[0] == '-') {
    sign = "-";
    num.erase(0, 1);
  } else if (dir.plus) {
    sign = "+";
  } else if (dir.space) {
    sign = " ";
  }
  if (dir.zero && !dir.minus && dir.width > static_cast<int>(sign.size() + num.size())) {
    out += sign;
    out.append(static_cast<size_t>(dir.width) - sign.size() - num.size(), '0');
    out += num;
    return;
  }
  Directive plain = dir;
  plain.zero = false;
  Pad(out, plain, sign + num);
}

void FormatText(std::string& out, const Directive& dir, std::string_view s, std::string_view type_name) {
  std::string_view text = s;
  std::string owned;
  if (dir.prec >= 0 && (dir.verb == 's' || dir.verb == 'v' || dir.verb == 'q')) {
    // Cuts before quoting, so the quotes and escapes do not count against the precision, which is
    // in runes.
    text = utf8::TruncateRunes(s, static_cast<size_t>(dir.prec));
  }
  switch (dir.verb) {
    case 'v':
      if (dir.sharpV) {
        owned = Quote(text);
        break;
      }
      [[fallthrough]];
    case 's': owned = std::string(text); break;
    case 'q':
      if (dir.sharp && CanBackquote(text)) {
        owned = "`" + std::string(text) + "`";
      } else {
        owned = dir.plus ? QuoteToASCII(text) : Quote(text);
      }
      break;
    case 'x':
    case 'X': {
      const char* digits = dir.verb == 'x' ? kLowerHex : kUpperHex;
      for (size_t i = 0; i < text.size(); ++i) {
        // For the text hi, x gives 6869, with the space flag 68 69, with the sharp flag 0x6869 and
        // with both 0x68 0x69.
        if (dir.space && i > 0) owned += ' ';
        if (dir.sharp && (dir.space || i == 0)) owned += dir.verb == 'x' ? "0x" : "0X";
        AppendHexByte(owned, static_cast<unsigned char>(text[i]), digits);
      }
      break;
    }
    default: BadVerb(out, dir, type_name, s); return;
  }
  Pad(out, dir, owned);
}

void FormatDurationArg(std::string& out, const Directive& dir, int64_t ns) {
  switch (dir.verb) {
    case 'v':
      if (dir.sharpV) {
        Pad(out, dir, std::to_string(ns));
        return;
      }
      [[fallthrough]];
    case 's':
    case 'q': FormatText(out, dir, FormatDuration(std::chrono::nanoseconds(ns)), "time.Duration"); return;
    default: {
      const bool neg = ns < 0;
      // Negating as unsigned keeps the lowest int64 defined. Number verbs act on the nanosecond
      // count, so %d of 2us gives 2000.
      FormatInteger(out, dir, neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns),
                    neg, true, "time.Duration");
    }
  }
}

std::string JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "[]interface {}";
    case nlohmann::json::value_t::object: return "map[string]interface {}";
    case nlohmann::json::value_t::binary: return "[]uint8";
    default: return "float64";
  }
}

// Recurses with the same directive, so width and precision act on each element and key, not on the
// whole: %3v of the array 1, 2 pads both numbers to three places inside the brackets.
void FormatJson(std::string& out, const Directive& dir, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      Pad(out, dir, dir.sharpV ? "interface {}(nil)" : "<nil>");
      return;
    case nlohmann::json::value_t::boolean: FormatBool(out, dir, v.get<bool>()); return;
    case nlohmann::json::value_t::string:
      FormatText(out, dir, v.get_ref<const std::string&>(), "string");
      return;
    case nlohmann::json::value_t::array: {
      out += dir.sharpV ? "[]interface {}{" : "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += dir.sharpV ? ", " : " ";
        first = false;
        FormatJson(out, dir, e);
      }
      out += dir.sharpV ? '}' : ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += dir.sharpV ? "map[string]interface {}{" : "map[";
      bool first = true;
      for (const auto& [key, value] : v.items()) {  // object keys are kept sorted
        if (!first) out += dir.sharpV ? ", " : " ";
        first = false;
        FormatText(out, dir, key, "string");
        out += ':';
        FormatJson(out, dir, value);
      }
      out += dir.sharpV ? '}' : ']';
      return;
    }
    case nlohmann::json::value_t::binary: out += "[]"; return;
    // Integers become doubles here too, in line with JsonTypeName, so 1000000 under %v prints
    // 1e+06.
    default: FormatFloating(out, dir, v.get<double>(), 64, "float64"); return;
  }
}

// Walks the format once: literal text is copied up to each %, then flags, width, precision and
// verb are read in that fixed order. argi advances only when a verb takes an argument, so %% and a
// missing verb consume none.
std::string Format(std::string_view format, const Arg* args, size_t nargs) {
  std::string out;
  out.reserve(format.size() + 16 * nargs);
  size_t argi = 0;
  const size_t end = format.size();
  size_t i = 0;
  std::string scratch;
  while (i < end) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Directive dir;
    // Flags.
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '+') dir.plus = true;
      else if (c == '-') dir.minus = true;
      else if (c == '#') dir.sharp = true;
      else if (c == ' ') dir.space = true;
      else if (c == '0') dir.zero = true;
      else break;
    }
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      out += "%!(BADWIDTH)";
    } else {
      int w = 0;
      bool any = false;
      while (i < end && format[i] >= '0' && format[i] <= '9' && w < 100000) {
        w = w * 10 + (format[i++] - '0');
        any = true;
      }
      if (any) dir.width = w;
    }
    // Precision.
    if (i < end && format[i] == '.') {
      ++i;
      int p = 0;
      while (i < end && format[i] >= '0' && format[i] <= '9' && p < 100000) p = p * 10 + (format[i++] - '0');
      // A point without digits means precision 0, which the formatters treat differently from a
      // negative one.
      dir.prec = p;
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // Verbs are ASCII in every format the program uses; a multi-byte verb is
    // reported as bad with its first byte.
    dir.verb = format[i++];
    if (dir.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= nargs) {
      out += "%!";
      out += dir.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    if (dir.verb == 'T') {
      Pad(out, dir, a.type_name(a.value));
      continue;
    }
    if (dir.verb == 'w') dir.verb = 'v';
    if (dir.verb == 'v') {
      // Under v the sharp and plus flags choose another style, not a number prefix or sign. Moving
      // them keeps FormatInteger from turning 5 into +5 under %+v.
      if (dir.sharp) {
        dir.sharpV = true;
        dir.sharp = false;
      }
      if (dir.plus) {
        dir.plusV = true;
        dir.plus = false;
      }
    }
    a.format(out, dir, a.value);
  }
  // Arguments left over are listed as type=value pairs after the text, so a format with too few
  // verbs shows in the output.
  if (argi < nargs) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < nargs; ++k) {
      if (k > argi) out += ", ";
      out += args[k].type_name(args[k].value);
      out += '=';
      out += ValueText(args[k], scratch);
    }
    out += ')';
  }
  return out;
}

std::string Print(const Arg* args, size_t nargs, bool spaces_always, bool newline) {
  std::string out;
  Directive plain;
  for (size_t k = 0; k < nargs; ++k) {
    // With spaces_always off, a space goes only between two operands that are both not strings:
    // the text a followed by 1 and 2 gives a1 2.
    if (k > 0 && (spaces_always || (!args[k - 1].is_string && !args[k].is_string))) out += ' ';
    args[k].format(out, plain, args[k].value);
  }
  if (newline) out += '\n';
  return out;
}

}  // namespace gofmt
}  // namespace tq
