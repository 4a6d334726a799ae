/*
 * Signs one HTTP request with a chain of HMAC-SHA256 steps. SignV4 reduces the request to a
 * canonical text, hashes that into the string to sign together with the time and scope, and signs
 * it with a key derived from the secret, day, region and service. The helpers supply the exact
 * spelling of hex, dates, escapes and header values. The signature depends on each byte of these
 * texts, so a change in order, case or spacing makes it differ from the one the service computes.
 */
#include "config/aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include "base/gofmt.h"
#include "base/strings.h"

namespace tq::config::aws {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

using Digest = std::array<unsigned char, 32>;

// The high half of each byte comes first: 0x3A becomes "3a".
std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kHexLower[p[i] >> 4];
    out += kHexLower[p[i] & 0xF];
  }
  return out;
}

// The array has exactly the 32 bytes SHA-256 produces. The key's length is passed explicitly
// because derived keys are raw bytes that may include zeros.
Digest HmacSha256(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

// The view borrows the digest's storage, so the digest must outlive it; SignV4 keeps each one in a
// named constant.
std::string_view AsText(const Digest& d) { return std::string_view(reinterpret_cast<const char*>(d.data()), d.size()); }

// Header values are signed trimmed, with runs of blanks inside as one blank.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (const char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and is written when another character follows, which drops
      // those at both ends: "  a  b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

std::string UriEscape(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // As a signed char, a byte such as 0xC3 would be negative, and the shift below would index
    // outside the table.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 0xF];
    }
  }
  return out;
}

std::string AmzDate(Time t) {
  // Rounding down instead of toward zero keeps the time of day non-negative for times before 1970
  // as well.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{secs - days};
  return Sprintf("%04d%02d%02dT%02d%02d%02dZ", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

SignedRequest SignV4(const SignRequest& req, const Credentials& creds, std::string_view region,
                     std::string_view service, Time when) {
  SignedRequest out;
  const std::string amz_date = AmzDate(when);
  // For "20150830T123600Z" this is "20150830". The scope and the derived key must use the same day
  // as the header, so it is cut from that one string.
  const std::string day = amz_date.substr(0, 8);
  // The date and token go in before the headers are collected so that they are signed too.
  // Authorization can only be added at the end, since it contains the signature.
  out.add_headers.emplace_back("X-Amz-Date", amz_date);
  if (!creds.SessionToken.empty()) out.add_headers.emplace_back("X-Amz-Security-Token", creds.SessionToken);

  // Headers by lower-case name; repeated names join their values with ','
  // in the order given.
  std::map<std::string, std::string> headers;
  auto add = [&headers](std::string_view name, std::string_view value) {
    auto [it, fresh] = headers.try_emplace(ToLower(name), CanonicalValue(value));
    if (!fresh) {
      it->second += ',';
      it->second += CanonicalValue(value);
    }
  };
  for (const auto& [name, value] : req.headers) add(name, value);
  for (const auto& [name, value] : out.add_headers) add(name, value);

  std::string canonical_headers, signed_headers;
  // The map yields names in sorted order, as the canonical form requires, and one pass keeps both
  // lists in step.
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }

  std::vector<std::pair<std::string, std::string>> query;
  query.reserve(req.query.size());
  for (const auto& [k, v] : req.query) query.emplace_back(UriEscape(k, false), UriEscape(v, false));
  // Sorting follows the escaping because the order is defined on the escaped text, by name and
  // then by value.
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [k, v] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += k + "=" + v;
  }

  // Escaping happens here, so a path that is already escaped would be escaped twice: "%20" would
  // turn into "%2520".
  const std::string path = req.path.empty() ? "/" : UriEscape(req.path, true);
  // The header block already ends in a newline, so the one added after it produces the empty line
  // that separates it from the signed names.
  out.canonical_request = req.method + "\n" + path + "\n" + canonical_query + "\n" + canonical_headers + "\n" +
                          signed_headers + "\n" + Sha256Hex(req.payload);

  const std::string scope = day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  out.string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(out.canonical_request);

  // Each digest is the key of the next step, passed as raw bytes and not as hex. The result is
  // bound to one day, region and service.
  const Digest k_date = HmacSha256("AWS4" + creds.SecretAccessKey, day);
  const Digest k_region = HmacSha256(AsText(k_date), region);
  const Digest k_service = HmacSha256(AsText(k_region), service);
  const Digest k_signing = HmacSha256(AsText(k_service), "aws4_request");
  const Digest sig = HmacSha256(AsText(k_signing), out.string_to_sign);
  out.signature = Hex(sig.data(), sig.size());

  out.authorization = "AWS4-HMAC-SHA256 Credential=" + creds.AccessKeyId + "/" + scope +
                      ", SignedHeaders=" + signed_headers + ", Signature=" + out.signature;
  out.add_headers.emplace_back("Authorization", out.authorization);
  return out;
}

}  // namespace tq::config::aws
