/*
 * Fetches one page of parameters per call by posting a signed JSON request and decoding the JSON
 * answer. The host is worked out once in the constructor, while the path is taken from the
 * endpoint on each call; both are signed and must match what is sent. The body is therefore built
 * first, then signed, and only then handed to the transport. Answers other than 200 become an
 * error text from the service's own type and message, or from the raw body when no type is found.
 */
#include "config/aws/ssm.h"

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json_writer.h"
#include "xnet/http.h"

namespace tq::config::aws {

namespace {

constexpr std::string_view kTarget = "AmazonSSM.GetParametersByPath";
constexpr std::string_view kContentType = "application/x-amz-json-1.1";

// "host[:port]" of "scheme://host[:port][/...]", without a default port.
std::string HostOf(const std::string& endpoint) {
  const size_t scheme_end = endpoint.find("://");
  const bool https = endpoint.rfind("https://", 0) == 0;
  std::string host = endpoint.substr(scheme_end == std::string::npos ? 0 : scheme_end + 3);
  const size_t slash = host.find('/');
  if (slash != std::string::npos) host.resize(slash);
  const std::string default_port = https ? ":443" : ":80";
  if (host.size() > default_port.size() &&
      host.compare(host.size() - default_port.size(), default_port.size(), default_port) == 0) {
    host.resize(host.size() - default_port.size());
  }
  return host;
}

// The path part of the endpoint ("" or "/base"), which the request URL keeps.
std::string PathOf(const std::string& endpoint) {
  const size_t scheme_end = endpoint.find("://");
  const size_t slash = endpoint.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  return slash == std::string::npos ? "" : endpoint.substr(slash);
}

// A service error's type: "com.amazonaws.ssm#AccessDeniedException" gives
// "AccessDeniedException"; a header value may carry ":http..." after it.
std::string ErrorType(std::string t) {
  // The colon is cut first, so a '#' inside a trailing URL cannot be mistaken for the one before
  // the type.
  const size_t colon = t.find(':');
  if (colon != std::string::npos) t.resize(colon);
  const size_t hash = t.rfind('#');
  if (hash != std::string::npos) t.erase(0, hash + 1);
  return t;
}

// Keeps at most `max` bytes and turns those outside printable ASCII into dots, so a newline in an
// answer cannot split an error message.
std::string Printable(std::string_view s, size_t max) {
  std::string out;
  for (const char c : s.substr(0, max)) out += (c >= 32 && c <= 126) ? c : '.';
  return out;
}

}  // namespace

// host_ reads cfg_.endpoint and not the moved-from parameter, so cfg_ has to stay declared before
// host_.
SsmClient::SsmClient(ClientConfig cfg, xnet::Transport* transport, const Clock* clock)
    : cfg_(std::move(cfg)),
      transport_(transport != nullptr ? transport : &xnet::DefaultTransport()),
      clock_(clock != nullptr ? clock : &RealClock()),
      host_(HostOf(cfg_.endpoint)) {}

Result<ParametersPage> SsmClient::GetParametersByPath(std::string_view path, bool recursive, bool with_decryption,
                                                      std::string_view next_token) {
  JsonWriter w;
  w.BeginObject();
  w.Key("Path").String(path);
  w.Key("Recursive").Bool(recursive);
  w.Key("WithDecryption").Bool(with_decryption);
  if (!next_token.empty()) w.Key("NextToken").String(next_token);
  w.EndObject();

  xnet::HttpRequest req;
  req.method = "POST";
  const std::string base_path = PathOf(cfg_.endpoint);
  // An endpoint without a path gets "/" here because "/" is also the path signed below.
  req.url = base_path.empty() ? cfg_.endpoint + "/" : cfg_.endpoint;
  req.body = w.Take();
  req.timeout = kTimeout;
  req.max_body = kMaxPageBody;

  SignRequest sr;
  sr.method = req.method;
  sr.path = base_path.empty() ? "/" : base_path;
  sr.headers = {{"Content-Type", std::string(kContentType)}, {"Host", host_}, {"X-Amz-Target", std::string(kTarget)}};
  // The signature covers a hash of these bytes, so req.body must not change from here on.
  sr.payload = req.body;
  const SignedRequest signed_req = SignV4(sr, cfg_.credentials, cfg_.region, "ssm", clock_->Now());
  req.headers = sr.headers;
  req.headers.insert(req.headers.end(), signed_req.add_headers.begin(), signed_req.add_headers.end());

  Result<xnet::HttpResponse> resp = transport_->RoundTrip(req);
  if (!resp.ok()) return resp.error();

  const std::string what = Sprintf("GetParametersByPath %q", path);
  if (resp->status != 200) {
    std::string type, message;
    // Parsing without exceptions yields a discarded value for bad JSON. That is not an object, so
    // the header and then the raw body are tried.
    nlohmann::json body = nlohmann::json::parse(resp->body, nullptr, false);
    if (body.is_object()) {
      if (auto it = body.find("__type"); it != body.end() && it->is_string()) type = it->get<std::string>();
      for (const char* key : {"message", "Message"}) {
        if (auto it = body.find(key); it != body.end() && it->is_string()) message = it->get<std::string>();
      }
    }
    if (type.empty()) {
      if (auto h = resp->Header("X-Amzn-ErrorType")) type = std::string(*h);
    }
    type = ErrorType(type);
    if (!type.empty()) {
      return Errorf("%s: %s: %s (%s)", what, type, message, resp->status_text);
    }
    return Errorf("%s: %s: %s", what, resp->status_text, Printable(resp->body, 200));
  }
  if (resp->body.empty()) return Error::New(ErrorCode::kUnexpectedEOF, "unexpected EOF");

  nlohmann::json doc = nlohmann::json::parse(resp->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Errorf("%s: the answer is not a JSON object: %s", what, Printable(resp->body, 200));
  }
  ParametersPage page;
  if (auto it = doc.find("NextToken"); it != doc.end() && it->is_string()) page.NextToken = it->get<std::string>();
  auto params = doc.find("Parameters");
  // No list means no parameters, not an error, and a NextToken already read is still returned.
  if (params == doc.end() || params->is_null()) return page;
  if (!params->is_array()) return Errorf("%s: Parameters is not a list", what);
  for (const auto& p : *params) {
    if (!p.is_object()) return Errorf("%s: a parameter is not an object", what);
    Parameter out;
    if (auto n = p.find("Name"); n != p.end() && n->is_string()) out.Name = n->get<std::string>();
    // A missing value stays unset, which a caller can tell from an empty text.
    if (auto v = p.find("Value"); v != p.end() && v->is_string()) out.Value = v->get<std::string>();
    page.Parameters.push_back(std::move(out));
  }
  return page;
}

}  // namespace tq::config::aws
