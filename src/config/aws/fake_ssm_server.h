// For tests: a parameter store on 127.0.0.1 (a port of its own) that speaks
// the GetParametersByPath JSON protocol, checks every request's version-4
// signature against the credentials it was given, serves its parameters in
// pages linked by continuation tokens, and fails on demand.
#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "config/aws/sigv4.h"

namespace tq::config::aws::testing {

class FakeSsmServer {
 public:
  struct Request {
    std::string path;
    bool recursive = false;
    bool with_decryption = false;
    std::string next_token;
    std::string authorization;
    std::string security_token;
  };

  FakeSsmServer(Credentials creds, std::string region) : creds_(std::move(creds)), region_(std::move(region)) {
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    tq::testing::Eventually([this] { return server_.is_running(); });
  }
  ~FakeSsmServer() {
    server_.stop();
    thread_.join();
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A parameter; `value` absent: the answer carries no Value member.
  void Put(const std::string& name, std::optional<std::string> value) {
    std::lock_guard<std::mutex> l(mu_);
    params_[name] = std::move(value);
  }
  void SetPageSize(size_t n) { page_size_ = n; }
  // The next `count` requests get this status and body (a JSON error or anything).
  void FailNext(int status, std::string body, int count = 1) {
    std::lock_guard<std::mutex> l(mu_);
    fail_status_ = status;
    fail_body_ = std::move(body);
    fail_count_ = count;
  }
  // Every page answers with this token (a service that never moves on).
  void StickToken(std::string token) {
    std::lock_guard<std::mutex> l(mu_);
    stuck_token_ = std::move(token);
  }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  int BadSignatures() const { return bad_signatures_; }

 private:
  // Recomputes the signature over what actually arrived: the headers named
  // in SignedHeaders, the body, the method and path.
  bool SignatureOK(const httplib::Request& req) const {
    const std::string auth = req.get_header_value("Authorization");
    const size_t sh = auth.find("SignedHeaders=");
    const size_t sig = auth.find(", Signature=");
    if (sh == std::string::npos || sig == std::string::npos) return false;
    std::string names = auth.substr(sh + 14, sig - sh - 14);
    SignRequest s;
    s.method = req.method;
    s.path = req.path;
    s.payload = req.body;
    size_t start = 0;
    while (start <= names.size()) {
      size_t semi = names.find(';', start);
      if (semi == std::string::npos) semi = names.size();
      const std::string name = names.substr(start, semi - start);
      if (name != "x-amz-date" && name != "x-amz-security-token") {
        if (!req.has_header(name)) return false;
        s.headers.emplace_back(name, req.get_header_value(name));
      }
      start = semi + 1;
    }
    if (req.get_header_value("X-Amz-Security-Token") != creds_.SessionToken) return false;
    // The signing time is the request's own X-Amz-Date.
    const std::string date = req.get_header_value("X-Amz-Date");
    std::tm tm{};
    if (date.size() != 16 || strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr) return false;
    const Time when = FromUnix(timegm(&tm));
    return SignV4(s, creds_, region_, "ssm", when).authorization == auth;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu_);
    if (req.get_header_value("X-Amz-Target") != "AmazonSSM.GetParametersByPath" ||
        req.get_header_value("Content-Type") != "application/x-amz-json-1.1") {
      res.status = 400;
      res.set_content(R"({"__type":"UnknownOperationException"})", "application/x-amz-json-1.1");
      return;
    }
    if (!SignatureOK(req)) {
      ++bad_signatures_;
      res.status = 400;
      res.set_content(
          R"({"__type":"InvalidSignatureException","message":"The request signature we calculated does not match"})",
          "application/x-amz-json-1.1");
      return;
    }
    const nlohmann::json in = nlohmann::json::parse(req.body);
    Request r;
    r.path = in.value("Path", "");
    r.recursive = in.value("Recursive", false);
    r.with_decryption = in.value("WithDecryption", false);
    r.next_token = in.value("NextToken", "");
    r.authorization = req.get_header_value("Authorization");
    r.security_token = req.get_header_value("X-Amz-Security-Token");
    requests_.push_back(r);
    if (fail_count_ > 0) {
      --fail_count_;
      res.status = fail_status_;
      res.set_content(fail_body_, "application/x-amz-json-1.1");
      return;
    }
    // Parameters directly under the path (or all below it when recursive),
    // in name order, from the position the token names.
    std::vector<std::pair<std::string, std::optional<std::string>>> match;
    for (const auto& [name, value] : params_) {
      if (name.compare(0, r.path.size(), r.path) != 0) continue;
      if (!r.recursive && name.find('/', r.path.size()) != std::string::npos) continue;
      match.emplace_back(name, value);
    }
    const size_t from = r.next_token.empty() ? 0 : std::stoul(r.next_token.substr(4));
    nlohmann::json out = nlohmann::json::object();
    out["Parameters"] = nlohmann::json::array();
    for (size_t i = from; i < match.size() && i < from + page_size_; ++i) {
      nlohmann::json p = {{"Name", match[i].first}, {"Type", "String"}, {"Version", 1}};
      if (match[i].second) p["Value"] = *match[i].second;
      out["Parameters"].push_back(p);
    }
    if (!stuck_token_.empty()) {
      out["NextToken"] = stuck_token_;
    } else if (from + page_size_ < match.size()) {
      out["NextToken"] = "page" + std::to_string(from + page_size_);
    }
    res.set_content(out.dump(), "application/x-amz-json-1.1");
  }

  Credentials creds_;
  std::string region_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::optional<std::string>> params_;
  size_t page_size_ = 10;
  int fail_status_ = 0;
  std::string fail_body_;
  int fail_count_ = 0;
  std::string stuck_token_;
  std::vector<Request> requests_;
  std::atomic<int> bad_signatures_{0};
};

}  // namespace tq::config::aws::testing
