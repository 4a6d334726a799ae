// Request signing for the cloud provider's APIs, version 4 (HMAC-SHA256).
//
// `SignV4` computes the canonical request, the string to sign and the
// Authorization header of one HTTP request, and names the headers the caller
// must send with it (X-Amz-Date, X-Amz-Security-Token for temporary
// credentials, Authorization). Every header given in the request is signed,
// so the request must go out with exactly those headers (Host included).
//
// Credentials never appear in any text this module returns except the key id
// in the Authorization header's scope.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace tq::config::aws {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Credentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;  // temporary credentials only

  bool HasKeys() const { return !AccessKeyId.empty() && !SecretAccessKey.empty(); }
};

struct SignRequest {
  std::string method = "GET";
  std::string path = "/";                                  // as on the request line, not yet escaped
  std::vector<std::pair<std::string, std::string>> query;  // unescaped names and values
  Headers headers;                                         // Host and the caller's own headers, all signed
  std::string_view payload;
};

struct SignedRequest {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // lower-case hexadecimal
  std::string authorization;  // the Authorization header's value
  Headers add_headers;        // X-Amz-Date, [X-Amz-Security-Token,] Authorization
};

SignedRequest SignV4(const SignRequest& req, const Credentials& creds, std::string_view region,
                     std::string_view service, Time when);

// Lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);
// The URI escaping of the signing rules: every byte but A-Z a-z 0-9 - _ . ~
// as %XY (upper-case hex); '/' kept when `keep_slash`.
std::string UriEscape(std::string_view s, bool keep_slash);
// "20150830T123600Z"
std::string AmzDate(Time t);

}  // namespace tq::config::aws
