// The transport on libcurl. One easy handle per call, taken from a pool so
// that connections are reused; streams run their transfer on a task of their
// own and hand the body over through a bounded queue.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "base/gofmt.h"
#include "base/task.h"
#include "xnet/http.h"

namespace tq::xnet {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Collects status line and headers; `complete` once the final header block ended.
struct HeadParser {
  HttpResponse head;
  bool complete = false;

  void Line(std::string_view line) {
    line = Trim(line);
    if (line.starts_with("HTTP/")) {
      head = HttpResponse{};
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        int code = 0;
        for (size_t i = 0; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
          code = code * 10 + (rest[i] - '0');
        }
        head.status = code;
        head.status_text = std::string(rest);
      }
      return;
    }
    if (line.empty()) {
      // 1xx answers are followed by the real one.
      if (head.status >= 200) complete = true;
      return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(Trim(line.substr(0, colon)));
    std::string value(Trim(line.substr(colon + 1)));
    if (EqualFold(name, "Content-Length")) {
      head.content_length = std::strtoll(value.c_str(), nullptr, 10);
    }
    head.headers.emplace_back(std::move(name), std::move(value));
  }
};

class HandlePool {
 public:
  CURL* Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        CURL* h = free_.back();
        free_.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < 16) {
      free_.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> free_;
};

// The settings of one call on an easy handle. Owns the header list.
class Call {
 public:
  Call(CURL* h, const HttpRequest& req) : h_(h), req_(req) {
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
    errbuf_[0] = '\0';
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET" || !req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    bool has_expect = false;
    for (const auto& [name, value] : req.headers) {
      has_expect = has_expect || EqualFold(name, "Expect");
      headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip for bodies.
    if (!has_expect) headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    if (req.timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<int64_t>(1, req.timeout.count() / 1000000)));
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  ~Call() { curl_slist_free_all(headers_); }

  // The error of a failed transfer, in the form the callers log.
  Error Failure(CURLcode rc, bool canceled) const {
    const std::string prefix = Sprintf("%s %q: ", MethodWord(req_.method), req_.url);
    if (canceled) return ErrCanceled(prefix + "context canceled");
    const std::string reason = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) return ErrTimeout(prefix + reason);
    return Error::New(prefix + reason);
  }

 private:
  CURL* h_;
  const HttpRequest& req_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
};

HandlePool& Pool() {
  static HandlePool* pool = new HandlePool();
  return *pool;
}

// State shared by a stream's transfer task and its reader.
struct StreamState {
  HttpRequest req;
  HeadParser parser;
  std::string header_line;
  std::shared_ptr<Signal> head_ready = MakeSignal();
  Chan<std::string> chunks{8};
  std::atomic<bool> closed{false};
  std::mutex mu;  // guards `error` and `parser` after the head was announced
  Error error;
};

class CurlStream final : public ResponseStream {
 public:
  explicit CurlStream(std::shared_ptr<StreamState> s) : s_(std::move(s)) { head_ = s_->parser.head; }
  ~CurlStream() override { Close(); }

  const HttpResponse& Head() const override { return head_; }

  Result<size_t> Read(char* buf, size_t n) override {
    if (pending_.size() == pos_) {
      std::optional<std::string> chunk = s_->chunks.Recv();
      if (!chunk) {
        if (s_->closed.load()) return ErrClosed("read on closed response body");
        std::lock_guard<std::mutex> lock(s_->mu);
        if (s_->error) return s_->error;
        return ErrEOF();
      }
      pending_ = std::move(*chunk);
      pos_ = 0;
    }
    const size_t k = std::min(n, pending_.size() - pos_);
    std::copy_n(pending_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

  void Close() override {
    s_->closed.store(true);
    s_->chunks.Close();
  }

 private:
  std::shared_ptr<StreamState> s_;
  HttpResponse head_;
  std::string pending_;
  size_t pos_ = 0;
};

class CurlTransport final : public Transport {
 public:
  CurlTransport() { GlobalInit(); }

  Result<HttpResponse> RoundTrip(const HttpRequest& req) override {
    CURL* h = Pool().Take();
    if (h == nullptr) return Error::New("curl: cannot create a transfer handle");
    struct Ctx {
      HeadParser parser;
      std::string line;
      std::string body;
      const HttpRequest* req;
      bool canceled = false;
    } ctx;
    ctx.req = &req;
    Error err;
    {
      Call call(h, req);
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
        static_cast<Ctx*>(ud)->parser.Line(std::string_view(p, sz * n));
        return sz * n;
      });
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &ctx);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
        static_cast<Ctx*>(ud)->body.append(p, sz * n);
        return sz * n;
      });
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION,
                       +[](void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                         auto* c = static_cast<Ctx*>(ud);
                         if (c->req->cancel && c->req->cancel->Closed()) {
                           c->canceled = true;
                           return 1;
                         }
                         return 0;
                       });
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
      const CURLcode rc = curl_easy_perform(h);
      if (rc != CURLE_OK) err = call.Failure(rc, ctx.canceled);
    }
    Pool().Give(h);
    if (err) return err;
    HttpResponse resp = std::move(ctx.parser.head);
    resp.body = std::move(ctx.body);
    return resp;
  }

  Result<std::unique_ptr<ResponseStream>> Stream(const HttpRequest& req) override {
    auto s = std::make_shared<StreamState>();
    s->req = req;
    Go("http.stream", [s] {
      CURL* h = Pool().Take();
      if (h == nullptr) {
        std::lock_guard<std::mutex> lock(s->mu);
        s->error = Error::New("curl: cannot create a transfer handle");
      } else {
        bool canceled = false;
        struct Ctx {
          StreamState* s;
          bool* canceled;
        } ctx{s.get(), &canceled};
        Call call(h, s->req);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
          StreamState* st = static_cast<Ctx*>(ud)->s;
          std::lock_guard<std::mutex> lock(st->mu);
          if (!st->parser.complete) {
            st->parser.Line(std::string_view(p, sz * n));
            if (st->parser.complete) st->head_ready->Close();
          }
          return sz * n;
        });
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &ctx);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
          StreamState* st = static_cast<Ctx*>(ud)->s;
          // Waits while the reader is behind; a closed queue aborts the transfer.
          return st->chunks.Send(std::string(p, sz * n)) ? sz * n : 0;
        });
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION,
                         +[](void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                           auto* c = static_cast<Ctx*>(ud);
                           if (c->s->closed.load()) return 1;
                           if (c->s->req.cancel && c->s->req.cancel->Closed()) {
                             *c->canceled = true;
                             return 1;
                           }
                           return 0;
                         });
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
        const CURLcode rc = curl_easy_perform(h);
        {
          std::lock_guard<std::mutex> lock(s->mu);
          if (rc != CURLE_OK && !s->closed.load()) s->error = call.Failure(rc, canceled);
        }
        Pool().Give(h);
      }
      s->head_ready->Close();
      s->chunks.Close();
    });
    s->head_ready->Recv();
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->parser.complete) {
      s->closed.store(true);
      s->chunks.Close();
      return s->error ? s->error : Error::New(Sprintf("%s %q: no response", MethodWord(req.method), req.url));
    }
    return std::unique_ptr<ResponseStream>(new CurlStream(s));
  }
};

std::mutex g_default_mu;
std::unique_ptr<Transport>& DefaultSlot() {
  static std::unique_ptr<Transport>* slot = new std::unique_ptr<Transport>();
  return *slot;
}

}  // namespace

std::optional<std::string_view> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string MethodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

std::unique_ptr<Transport> NewCurlTransport() { return std::make_unique<CurlTransport>(); }

Transport& DefaultTransport() {
  std::lock_guard<std::mutex> lock(g_default_mu);
  std::unique_ptr<Transport>& slot = DefaultSlot();
  if (!slot) slot = NewCurlTransport();
  return *slot;
}

void SetDefaultTransport(std::unique_ptr<Transport> t) {
  std::lock_guard<std::mutex> lock(g_default_mu);
  DefaultSlot() = std::move(t);
}

}  // namespace tq::xnet
