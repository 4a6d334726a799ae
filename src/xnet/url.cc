/*
 * Splits URL text into the fields of Url and puts them back together. ParseURL cuts off the
 * fragment, ParseNoFragment takes scheme, query, authority and path in that order, and
 * ParseAuthority separates user info from host. Escape and Unescape work byte by byte under a Mode
 * that says which part of the URL the text belongs to. The path is kept both decoded and as
 * written, and output uses the written form, so escapes in it survive a round trip. RedactPassword
 * works on the bare text and needs no valid URL.
 */
#include "xnet/url.h"

#include <cctype>

#include "base/gofmt.h"
#include "base/strings.h"

namespace tq::xnet {

namespace {

enum class Mode { kPath, kHost, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The caller must have checked c with IsHex; the last line takes anything left over for 'A' to
// 'F', so 'B' gives 11.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The byte classes read best as one table of cases per class.
// clang-format off
bool ShouldEscape(char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Brackets and colons stay plain for IPv6 literals and ports. Of the delimiters in the next
  // switch, only '/', '?' and '@' get past this one in host mode, and they need escaping.
  if (mode == Mode::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        // These would end or split the user info if left plain, so a password "a:b" is written
        // "a%3Ab".
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        case Mode::kHost: return true;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  // Whatever is left needs an escape, including '%' itself, control characters and non-ASCII
  // bytes.
  return true;
}
// clang-format on

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // A literal '+' is escaped to "%2B" in this mode, so it can't be confused with a space.
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      // Unsigned, so that bytes from 0x80 up give valid table indexes. '@' is 0x40, which becomes
      // '4' and '0'.
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  // The first pass only validates; the second can then read two digits after each '%' without
  // bounds checks.
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Error::New(Sprintf("invalid URL escape %q", s.substr(i, 3)));
      }
      // Escapes in a host may only stand for bytes that could appear there
      // unescaped (or '%').
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error::New(Sprintf("invalid URL escape %q", s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    // Non-ASCII bytes are let through as they are; an ASCII byte that would need escaping, such as
    // a space, is an error.
    if (mode == Mode::kHost && static_cast<unsigned char>(s[i]) < 0x80 && ShouldEscape(s[i], mode)) {
      return Error::New(Sprintf("invalid character %q in host name", s.substr(i, 1)));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  // Decodes exactly once: "%2541" becomes "%41", not "A".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// ":" followed by digits, ":" alone, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// clang-format off
bool ValidUserinfo(std::string_view s) {
  // '%' is accepted because escapes are decoded later, and '@' because the authority is split at
  // its last one.
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}
// clang-format on

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // The address itself holds colons, so a port is looked for only behind the bracket: "[::1]:80"
    // leaves ":80".
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Error::New(Sprintf("invalid port %q after host", colon_port));
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return Error::New(Sprintf("invalid port %q after host", colon_port));
  }
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, Url& u) {
  // The last '@' divides, so "a@b@h" has the user info "a@b" and the host "h".
  const size_t at = authority.rfind('@');
  const std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  TQ_ASSIGN_OR_RETURN(u.host, ParseHost(host_part));
  if (at == std::string_view::npos) return Error();
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  // The first colon divides, so a password may contain more of them. Without a colon the password
  // stays unset, which differs from the empty one in "u:@h".
  const size_t colon = userinfo.find(':');
  TQ_ASSIGN_OR_RETURN(u.user, Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
  if (colon != std::string_view::npos) {
    TQ_ASSIGN_OR_RETURN(u.password, Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
  }
  return Error();
}

Error ParseNoFragment(std::string_view raw, Url& u) {
  // Checked before any splitting, so no part can carry a raw line break; the fragment has already
  // been cut off and isn't covered.
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error::New("net/url: invalid control character in URL");
    }
  }
  if (raw == "*") {
    u.path = u.raw_path = "*";
    return Error();
  }
  // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  std::string_view rest = raw;
  // The scan stops at the first byte that can't be in a scheme, so "a/b:c" has none.
  // "localhost:80" does: scheme "localhost", and "80" ends up as opaque.
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      u.scheme = ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return Error();
    }
    // "a:b/c" without a scheme would read as one; refuse the confusion.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    TQ_RETURN_IF_ERROR(ParseAuthority(authority, u));
  }
  TQ_ASSIGN_OR_RETURN(u.path, Unescape(rest, Mode::kPath));
  u.raw_path = std::string(rest);
  return Error();
}

}  // namespace

Result<Url> ParseURL(std::string_view raw) {
  Url u;
  std::string_view rest = raw;
  std::string_view frag;
  // The first '#' starts the fragment; later ones belong to it.
  const size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    rest = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
  }
  if (Error err = ParseNoFragment(rest, u)) return Error::New(Sprintf("parse %q: %s", rest, err.message()));
  if (hash != std::string_view::npos) {
    Result<std::string> f = Unescape(frag, Mode::kFragment);
    if (!f.ok()) return Error::New(Sprintf("parse %q: %s", raw, f.error().message()));
    u.fragment = std::move(*f);
  }
  return u;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  // The port check keeps a bare "[::1]" whole, since ":1]" isn't a port. "[::1]:80" loses ":80"
  // and then the brackets, giving "::1".
  if (const size_t colon = h.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::Port() const {
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos || !ValidOptionalPort(std::string_view(host).substr(colon))) return "";
  return host.substr(colon + 1);
}

std::string Url::RequestURI() const {
  // An opaque part replaces the path. ParseURL never yields one that starts with '/', so the "//"
  // case concerns a Url filled in by other means; the scheme in front keeps it from reading as an
  // authority.
  std::string out = opaque;
  if (out.empty()) {
    out = raw_path.empty() ? "/" : raw_path;
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      out += "//";
      if (user) {
        out += Escape(*user, Mode::kUserPassword);
        if (password) out += ":" + Escape(*password, Mode::kUserPassword);
        out += "@";
      }
      out += host;
    }
    // Already in escaped form; escaping it again would turn "%2F" into "%252F".
    out += raw_path;
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Mode::kFragment);
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

std::string EncodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  // The map iterates in name order, so the result is stable: b=2 and a="x y" give "a=x+y&b=2".
  for (const auto& [name, value] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

std::string RedactPassword(std::string_view address) {
  const size_t scheme = address.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The authority ends at the first of these or at the end of the text, so an '@' in a path or
  // query isn't taken for user info.
  const size_t end = std::min(address.find_first_of("/?#", start), address.size());
  const size_t at = address.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  const size_t colon = address.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, start + colon + 1)) + "...." + std::string(address.substr(start + at));
}

}  // namespace tq::xnet
