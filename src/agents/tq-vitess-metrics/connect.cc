#include "agents/tq-vitess-metrics/connect.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/strings.h"
#include "log/log.h"

namespace tq::vitess {

namespace {

constexpr Duration kDefaultTimeout = std::chrono::seconds(60);

std::string EscapeUserinfo(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || std::strchr("-_.~$&+,;=", c) != nullptr) {
      if (c != '\0') {
        out += c;
        continue;
      }
    }
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class intVitessDB final : public vitessDB, public std::enable_shared_from_this<intVitessDB> {
 public:
  intVitessDB(URL uri, std::shared_ptr<Signal> cancel)
      : uri_(std::move(uri)), cancel_requests_(std::move(cancel)), local_(xnet::IsLoopbackHost(uri_.Hostname())) {}
  ~intVitessDB() override { Close(); }

  void Close() override {
    std::function<void()> cancel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!open_) return;
      open_ = false;
      uri_.host.clear();
      cancel = std::move(cancel_);
      cancel_ = nullptr;
    }
    if (cancel) cancel();
  }

  Error JsonRequest(std::string_view path, nlohmann::json* target) override {
    if (target == nullptr) throw std::logic_error("JsonRequest: nil target");
    TQ_ASSIGN_OR_RETURN(std::string body, StringRequest(path));
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return Error::New("invalid character in JSON answer of " + std::string(path));
    *target = std::move(parsed);
    return Error();
  }

  void SetTimeout(Duration d) override {
    std::lock_guard<std::mutex> lock(mu_);
    timeout_ = d;
  }

  Result<Stream> StreamRequest(std::string_view path) override {
    TQ_ASSIGN_OR_RETURN(xnet::HttpRequest req, newRequest(path));
    TQ_ASSIGN_OR_RETURN(std::unique_ptr<xnet::ResponseStream> owned, transport().Stream(req));
    // The body is shared by the reader and the cancel action, which may run
    // from another task (Close) while the reader waits, or after it is gone.
    std::shared_ptr<xnet::ResponseStream> body = std::move(owned);
    if (Error err = checkHead(body->Head())) {
      body->Close();
      return err;
    }
    auto close_body = [body] { body->Close(); };
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancel_ = close_body;
    }
    Stream s;
    s.reader = std::make_unique<StreamReader>(body);
    s.cancel = [weak = weak_from_this(), close_body] {
      if (auto self = weak.lock()) {
        std::lock_guard<std::mutex> lock(self->mu_);
        self->cancel_ = nullptr;
      }
      close_body();
    };
    return s;
  }

  std::string String() const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (uri_.host.empty()) throw std::logic_error("String(): access to uninitialized intVitessDB");
    return urlMaskPassword(uri_);
  }

  Result<std::string> StringRequest(std::string_view path) override {
    TQ_ASSIGN_OR_RETURN(xnet::HttpRequest req, newRequest(path));
    TQ_ASSIGN_OR_RETURN(xnet::HttpResponse resp, transport().RoundTrip(req));
    TQ_RETURN_IF_ERROR(checkHead(resp));
    if (resp.body.empty()) return Error::New("empty body");
    return std::move(resp.body);
  }

 private:
  // The request core: a GET of `path` that ends at the client's time limit,
  // its body limit, or when the agent shuts down. The credentials travel in
  // the authorization header, never in the URL that error texts quote.
  Result<xnet::HttpRequest> newRequest(std::string_view path) {
    xnet::HttpRequest req;
    std::lock_guard<std::mutex> lock(mu_);
    // After Close (possible during shutdown) a request fails instead of faulting.
    if (uri_.host.empty()) return Error::New("rawRequest: access to closed/uninitialized intVitessDB");
    req.url = uri_.scheme + "://" + uri_.host + std::string(path);
    // The servers send their documents as they are; asking for gzip would
    // only make a compressing peer spend CPU on both hosts for a few
    // kilobytes a second.
    req.headers = {{"Accept-Encoding", "identity"}};
    if (uri_.user) req.auth = xnet::HttpRequest::BasicAuth{*uri_.user, uri_.password.value_or("")};
    req.timeout = timeout_;
    req.cancel = cancel_requests_;
    req.max_body = kMaxBody;
    return req;
  }

  // Anything but a 200 answer is an error; a redirect is never followed.
  Error checkHead(const xnet::HttpResponse& head) const {
    if (IsRedirect(head.status) && head.Header("Location")) {
      return Errorf("Get %q: HTTP redirects attempted", urlMaskPassword(uri()));
    }
    if (head.status != 200) return Errorf("HTTP %d", head.status);
    if (head.content_length == 0) return Error::New("empty body");
    return Error();
  }

  // A server on this host's loopback is dialled directly: a proxy cannot
  // reach it, and its credentials have no business passing one.
  xnet::Transport& transport() const { return local_ ? xnet::DirectTransport() : xnet::DefaultTransport(); }

  URL uri() const {
    std::lock_guard<std::mutex> lock(mu_);
    return uri_;
  }

  mutable std::mutex mu_;
  URL uri_;
  const std::shared_ptr<Signal> cancel_requests_;
  const bool local_;
  bool open_ = true;
  Duration timeout_ = kDefaultTimeout;
  std::function<void()> cancel_;
};

}  // namespace

Result<URL> parseURL(std::string_view text) {
  // Errors quote the address, with its password masked.
  const std::string shown = xnet::RedactPassword(text);
  Result<URL> parsed = xnet::ParseURL(text);
  if (!parsed.ok()) {
    return Errorf("%q is not an URL: %v", shown, Error::New(maskAddressPassword(parsed.error().message(), text)));
  }
  if (!parsed->opaque.empty()) return Errorf("%q is not an URL: %v", shown, Error());
  const URL& u = *parsed;
  if ((u.scheme != "http" && u.scheme != "https") || u.host.empty() || !u.path.empty() || !u.raw_query.empty() ||
      !u.fragment.empty()) {
    return Errorf("invalid VT URL: %q", shown);
  }
  // Split as the dialer will split it, so an address that could never be
  // dialed fails here.
  const Result<std::pair<std::string, std::string>> hp = SplitHostPort(u.host);
  if (!hp.ok() || hp->first.empty() || hp->second.empty()) return Errorf("invalid VT URL: %q", shown);
  const std::string_view port = hp->second;
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p >= 65535) {
    return Errorf("invalid VT URL [port]: %q", shown);
  }
  return parsed;
}

std::string maskAddressPassword(std::string text, std::string_view address) {
  const size_t scheme = address.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = address.find_first_of("/?#", start);
  const std::string_view authority = address.substr(start, end == std::string_view::npos ? end : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return text;
  const std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos || colon + 1 == userinfo.size()) return text;
  const std::string written(userinfo.substr(colon + 1));
  // The password as written, decoded, escaped again for a URL, and inside a
  // quoted text (without its quotes): each form an error text may carry.
  std::vector<std::string> forms = {written};
  if (Result<URL> u = xnet::ParseURL(address.substr(0, end)); u.ok() && u->password && !u->password->empty()) {
    forms.push_back(*u->password);
    forms.push_back(EscapeUserinfo(*u->password));
  }
  for (size_t i = 0, n = forms.size(); i < n; ++i) {
    const std::string quoted = Quote(forms[i]);
    forms.push_back(quoted.substr(1, quoted.size() - 2));
  }
  // Longest first, so that no form is left half replaced by a shorter one.
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& f : forms) text = ReplaceAll(std::move(text), f, "....");
  return text;
}

std::string urlMaskPassword(const URL& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.user) {
      out += "//";
      if (u.user) {
        out += EscapeUserinfo(*u.user);
        if (u.password) out += u.password->empty() ? ":..." : ":....";
        out += "@";
      }
      out += u.host;
    }
    out += u.path;
  }
  if (!u.raw_query.empty()) out += "?" + u.raw_query;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

Result<std::string> StreamReader::ReadBytes(char delim, size_t max) {
  std::string line;
  for (;;) {
    if (pos_ < len_) {
      const char* start = buf_ + pos_;
      const void* hit = std::memchr(start, delim, len_ - pos_);
      const size_t n = hit ? static_cast<const char*>(hit) - start + 1 : len_ - pos_;
      line.append(start, n);
      pos_ += n;
      if (hit) return line;
      if (line.size() > max) return Errorf("line longer than %d bytes", max);
    }
    Result<size_t> n = body_->Read(buf_, sizeof buf_);
    if (!n.ok()) return n.error();
    pos_ = 0;
    len_ = *n;
  }
}

Result<size_t> StreamReader::Read(char* out, size_t n) {
  if (pos_ < len_) {
    const size_t k = std::min(n, len_ - pos_);
    std::memcpy(out, buf_ + pos_, k);
    pos_ += k;
    return k;
  }
  return body_->Read(out, n);
}

Result<size_t> StreamReader::ReadGathered(char* out, size_t n, SteadyTime gather, std::optional<SteadyTime> until) {
  if (pos_ < len_) return Read(out, n);
  return body_->ReadGathered(out, n, gather, until);
}

Result<std::shared_ptr<vitessDB>> NewVitessDB(std::string address, std::shared_ptr<Signal> cancel) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.find("://") == std::string::npos) address = "http://" + address;
  TQ_ASSIGN_OR_RETURN(URL u, parseURL(address));
  return std::shared_ptr<vitessDB>(std::make_shared<intVitessDB>(std::move(u), std::move(cancel)));
}

Result<std::shared_ptr<vitessDB>> TryConnectingTo(const std::string& bindingHttp, std::shared_ptr<Signal> cancel) {
  TQ_ASSIGN_OR_RETURN(std::shared_ptr<vitessDB> db, NewVitessDB(bindingHttp, std::move(cancel)));
  log::Debugf("trying credentials: %#v", db->String());
  Result<std::string> body = db->StringRequest("/debug/health");
  if (!body.ok()) {
    db->Close();
    return body.error();
  }
  if (*body != "ok" && *body != "not ok") {
    db->Close();
    return Errorf("VT /debug/health: expected 'ok' or 'not ok' and got %q", *body);
  }
  log::Printf("connected to VT on %s [%s]", db->String(), *body);
  return db;
}

}  // namespace tq::vitess
