// The transport on libcurl.
//
// Each call runs one easy handle on a multi handle of its own, both taken
// from the transport's pool, so connections are reused by later calls that
// get the same pair. The call's task drives the transfer and wakes at least
// once a second to enforce the time limits; closing the call's cancel signal
// wakes it at once (a close watch on the signal wakes the multi handle). A
// stream is driven by the task that reads it, so no call needs a task of its
// own.
//
// libcurl never opens a socket itself: the open-socket hook dials through the
// transport's dialer (direct or SOCKS5) and hands over the connected socket,
// and the host names the dialer will connect to are pinned in libcurl's
// resolver cache so that libcurl does not look them up on its own.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "base/gofmt.h"
#include "base/strings.h"
#include "log/log.h"
#include "xnet/addr.h"
#include "xnet/http.h"
#include "xnet/ip.h"
#include "xnet/netsetup.h"
#include "xnet/proxy/proxy.h"

namespace tq::xnet {

namespace {

using namespace std::chrono_literals;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header lines arrive with their line end: blanks are cut from both ends, the
// line end only from the back.
std::string_view TrimLine(std::string_view s) { return TrimLeft(TrimRight(s, " \t\r\n"), " \t"); }

long Millis(Duration d) { return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(d).count()); }

// Collects status line and headers; `complete` once the final header block ended.
struct HeadParser {
  HttpResponse head;
  bool started = false;
  bool complete = false;

  void Line(std::string_view line) {
    started = true;
    line = TrimLine(line);
    if (line.starts_with("HTTP/")) {
      head = HttpResponse{};
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = TrimLine(line.substr(sp + 1));
        int code = 0;
        size_t i = 0;
        for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
          code = code * 10 + (rest[i] - '0');
        }
        head.status = code;
        // A status line without a reason phrase gets the standard one.
        head.status_text = TrimLine(rest.substr(i)).empty() ? std::to_string(code) + " " + std::string(StatusText(code))
                                                            : std::string(rest);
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
    std::string name(TrimLine(line.substr(0, colon)));
    std::string value(TrimLine(line.substr(colon + 1)));
    if (EqualFold(name, "Content-Length")) {
      head.content_length = std::strtoll(value.c_str(), nullptr, 10);
    }
    head.headers.emplace_back(std::move(name), std::move(value));
  }

  // libcurl decodes a gzip answer that we asked for; its length and coding
  // no longer describe the body the caller sees.
  void DropDecodedCoding() {
    const std::optional<std::string_view> coding = head.Header("Content-Encoding");
    if (!coding || !EqualFold(*coding, "gzip")) return;
    std::erase_if(head.headers, [](const auto& kv) {
      return EqualFold(kv.first, "Content-Encoding") || EqualFold(kv.first, "Content-Length");
    });
    head.content_length = -1;
  }
};

struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

class HandlePool {
 public:
  ~HandlePool() {
    for (Handles& h : free_) Destroy(h);
  }
  std::optional<Handles> Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        Handles h = free_.back();
        free_.pop_back();
        curl_easy_reset(h.easy);
        return h;
      }
    }
    Handles h{curl_easy_init(), curl_multi_init()};
    if (h.easy == nullptr || h.multi == nullptr) {
      Destroy(h);
      return std::nullopt;
    }
    return h;
  }
  void Give(Handles h) {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < 16) {
      free_.push_back(h);
    } else {
      Destroy(h);
    }
  }

 private:
  static void Destroy(Handles& h) {
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  }
  std::mutex mu_;
  std::vector<Handles> free_;
};

// Why a call stopped before libcurl finished it.
enum Stop : int { kRunning = 0, kCanceled, kTimedOut, kHeaderTimeout, kReaderClosed, kTooLarge };

// One call: its settings on the easy handle and the state its callbacks share.
class Exchange {
 public:
  Exchange(const TransportOptions& opts, const std::shared_ptr<proxy::Dialer>& dialer, const HttpRequest& req)
      : opts_(opts), dialer_(dialer), req_(req) {
    if (req.timeout > Duration::zero()) {
      deadline_ = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(req.timeout);
    }
    dial_ctx_.cancel = req.cancel;
    dial_ctx_.deadline = deadline_;
  }
  ~Exchange() {
    curl_slist_free_all(headers_);
    curl_slist_free_all(resolve_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Receives body bytes; false stops the transfer.
  std::function<bool(const char*, size_t)> on_body;
  // Called once the final header block arrived.
  std::function<void()> on_head;

  // Whether to ask for a gzip answer (whole answers only: a compressor on the
  // other side would hold back the lines of a stream).
  void set_ask_gzip(bool on) { ask_gzip_ = on; }
  // A second signal that ends the call (the reader of a stream went away).
  void set_closed_signal(std::shared_ptr<Signal> closed) { closed_ = std::move(closed); }

  HeadParser& parser() { return parser_; }
  const std::optional<SteadyTime>& deadline() const { return deadline_; }
  std::atomic<int>& stop() { return stop_; }

  // Stops the call because its answer is larger than `limit` bytes.
  bool RefuseBody(int64_t limit) {
    int expected = kRunning;
    if (stop_.compare_exchange_strong(expected, kTooLarge)) too_large_limit_ = limit;
    return false;
  }

  // Sets every option of the call on `h`.
  Error Prepare(CURL* h);
  // Runs the transfer to its end; the result of libcurl.
  CURLcode Run(const Handles& hs);
  // The same in steps, for a caller that reads a stream as it needs it:
  // `Start` adds the transfer to `hs.multi`; each `Step` performs what the
  // sockets have ready and, when that brought nothing, waits for them up to
  // `wait` (at most a second, and never past the time limits); it returns
  // true once the transfer has ended, with libcurl's result in `rc`.
  // `Finish` removes the transfer (closing its connection if unfinished).
  void Start(const Handles& hs);
  bool Step(const Handles& hs, Duration wait, CURLcode* rc);
  void Finish(const Handles& hs);
  // The error of a call that did not finish, in the form callers log.
  Error Failure(CURLcode rc) const;

 private:
  Error ChooseRoute(CURL* h);
  bool HasHeader(std::string_view name) const {
    return std::any_of(req_.headers.begin(), req_.headers.end(),
                       [&](const auto& kv) { return EqualFold(kv.first, name); });
  }
  // "Get \"http://...\": ", the start of every error text of the call.
  std::string Prefix() const { return Sprintf("%s %q: ", MethodWord(req_.method), req_.url); }

  static curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr*);
  static int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }
  static size_t OnHeader(char* p, size_t sz, size_t n, void* ud);
  static size_t OnBody(char* p, size_t sz, size_t n, void* ud);

  const TransportOptions& opts_;
  std::shared_ptr<proxy::Dialer> dialer_;
  const HttpRequest& req_;
  Url url_;
  std::string dial_address_;
  Context dial_ctx_;
  Error dial_error_;
  std::optional<SteadyTime> deadline_;
  HeadParser parser_;
  bool ask_gzip_ = false;
  bool asked_gzip_ = false;
  std::atomic<int> stop_{kRunning};
  std::shared_ptr<Signal> closed_;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  std::string proxy_text_, proxy_user_, proxy_password_;
  int64_t too_large_limit_ = 0;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  // While started: the watches that stop the transfer when a signal closes.
  std::unique_ptr<CloseWatch> canceled_watch_, closed_watch_;
  std::optional<SteadyTime> sent_at_;
  uint64_t progress_ = 0;  // callbacks that brought a header line or body bytes
};

std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

Error Exchange::ChooseRoute(CURL* h) {
  std::optional<Url> proxy_url;
  if (opts_.proxy) {
    Result<std::optional<Url>> p = opts_.proxy(url_);
    if (!p.ok()) return p.error();
    proxy_url = *p;
  }
  std::string host = url_.Hostname();
  std::string port = url_.Port().empty() ? DefaultPort(url_.scheme) : url_.Port();
  if (proxy_url && (proxy_url->scheme == "socks5" || proxy_url->scheme == "socks")) {
    // A SOCKS proxy is a way of dialing, not an HTTP peer.
    TQ_ASSIGN_OR_RETURN(dialer_, proxy::FromURL(*proxy_url, dialer_));
    proxy_url.reset();
  }
  if (proxy_url) {
    if (proxy_url->scheme != "http" && proxy_url->scheme != "https") {
      return Error::New("proxyconnect: unsupported proxy scheme " + proxy_url->scheme);
    }
    host = proxy_url->Hostname();
    port = proxy_url->Port().empty() ? DefaultPort(proxy_url->scheme) : proxy_url->Port();
    proxy_text_ = proxy_url->scheme + "://" + JoinHostPort(host, port);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_text_.c_str());
    if (proxy_url->user) {
      proxy_user_ = *proxy_url->user;
      proxy_password_ = proxy_url->password.value_or("");
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy_user_.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy_password_.c_str());
    }
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // and no proxy from libcurl's own environment rules
  }
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  dial_address_ = JoinHostPort(host, port);
  if (!IP::Parse(host) && host.find(':') == std::string::npos) {
    // The dialer resolves (or the SOCKS proxy does); libcurl's lookup is
    // pinned to a placeholder it never connects to.
    resolve_ = curl_slist_append(resolve_, (host + ":" + port + ":127.0.0.1").c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_);
  }
  return Error();
}

Error Exchange::Prepare(CURL* h) {
  Result<Url> u = ParseURL(req_.url);
  if (!u.ok()) return u.error();
  url_ = std::move(*u);
  if (url_.scheme != "http" && url_.scheme != "https") {
    return Error::New(Sprintf("unsupported protocol scheme %q", url_.scheme));
  }
  if (url_.host.empty()) return Error::New("http: no Host in request URL");

  curl_easy_setopt(h, CURLOPT_URL, req_.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(opts_.dial_timeout + opts_.tls_handshake_timeout));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::ceil<std::chrono::seconds>(opts_.idle_timeout).count()));
  TQ_RETURN_IF_ERROR(ChooseRoute(h));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &Exchange::SockOpt);

  // The certificate settings decide whom we trust: a setting libcurl refuses
  // fails the call rather than leaving it on libcurl's defaults (the
  // system's store).
  const auto tls = [](CURLcode rc, std::string_view what) {
    return rc == CURLE_OK ? Error() : Errorf("TLS: cannot %s: %s", what, curl_easy_strerror(rc));
  };
  if (opts_.skip_certs) {
    for (CURLoption o :
         {CURLOPT_SSL_VERIFYPEER, CURLOPT_SSL_VERIFYHOST, CURLOPT_PROXY_SSL_VERIFYPEER, CURLOPT_PROXY_SSL_VERIFYHOST}) {
      TQ_RETURN_IF_ERROR(tls(curl_easy_setopt(h, o, 0L), "turn certificate checks off"));
    }
  }
  if (!opts_.root_certs_pem.empty()) {
    // The options outlive every call, so libcurl may point into them.
    curl_blob blob{const_cast<char*>(opts_.root_certs_pem.data()), opts_.root_certs_pem.size(), CURL_BLOB_NOCOPY};
    TQ_RETURN_IF_ERROR(tls(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob), "use the built-in root certificates"));
    TQ_RETURN_IF_ERROR(
        tls(curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob), "use the built-in root certificates for proxies"));
    TQ_RETURN_IF_ERROR(tls(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr), "leave the system's certificates out"));
    TQ_RETURN_IF_ERROR(tls(curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr), "leave the system's certificates out"));
  }
  if (req_.auth) {
    // In a header, never in the URL: error texts and logs quote the URL.
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, req_.auth->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req_.auth->password.c_str());
  }

  if (req_.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req_.method != "GET" || !req_.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req_.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
    if (req_.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
  }
  for (const auto& [name, value] : req_.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    headers_ = curl_slist_append(headers_, (value.empty() ? name + ";" : name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip for bodies.
  if (!HasHeader("Expect")) headers_ = curl_slist_append(headers_, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
  if (ask_gzip_ && req_.method != "HEAD" && !HasHeader("Accept-Encoding")) {
    asked_gzip_ = true;
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  return Error();
}

curl_socket_t Exchange::OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr*) {
  auto* x = static_cast<Exchange*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  Result<std::unique_ptr<Conn>> c = x->dialer_->DialContext(&x->dial_ctx_, "tcp", x->dial_address_);
  if (!c.ok()) {
    x->dial_error_ = c.error();
    return CURL_SOCKET_BAD;
  }
  const intptr_t fd = (*c)->Release();
  if (fd < 0) {
    x->dial_error_ = Error::New("dial tcp " + x->dial_address_ + ": connection has no socket");
    return CURL_SOCKET_BAD;
  }
  x->dial_error_ = Error();
  return static_cast<curl_socket_t>(fd);
}

size_t Exchange::OnHeader(char* p, size_t sz, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  ++x->progress_;
  if (!x->parser_.complete) {
    x->parser_.Line(std::string_view(p, sz * n));
    if (x->parser_.complete) {
      if (x->asked_gzip_) x->parser_.DropDecodedCoding();
      if (x->on_head) x->on_head();
    }
  }
  return sz * n;
}

size_t Exchange::OnBody(char* p, size_t sz, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  ++x->progress_;
  return x->on_body(p, sz * n) ? sz * n : 0;
}

CURLcode Exchange::Run(const Handles& hs) {
  Start(hs);
  CURLcode rc = CURLE_OK;
  while (!Step(hs, 1s, &rc)) {
  }
  Finish(hs);
  return rc;
}

void Exchange::Start(const Handles& hs) {
  curl_multi_add_handle(hs.multi, hs.easy);
  // Closing either signal stops the transfer and wakes its poll; the watches
  // end before the handles go back to the pool.
  const auto stopper = [this, multi = hs.multi](int why) {
    return [this, multi, why] {
      int running = kRunning;
      stop_.compare_exchange_strong(running, why);
      curl_multi_wakeup(multi);
    };
  };
  canceled_watch_ = std::make_unique<CloseWatch>(req_.cancel.get(), stopper(kCanceled));
  closed_watch_ = std::make_unique<CloseWatch>(closed_.get(), stopper(kReaderClosed));
}

bool Exchange::Step(const Handles& hs, Duration wait, CURLcode* rc) {
  const uint64_t progress = progress_;
  int running = 0;
  const CURLMcode mc = curl_multi_perform(hs.multi, &running);
  bool done = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(hs.multi, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      *rc = msg->data.result;
      done = true;
    }
  }
  if (done) return true;
  if (mc != CURLM_OK) {
    *rc = CURLE_FAILED_INIT;
    std::snprintf(errbuf_, sizeof errbuf_, "%s", curl_multi_strerror(mc));
    return true;
  }
  if (stop_.load() != kRunning) {
    *rc = CURLE_ABORTED_BY_CALLBACK;
    return true;
  }
  const SteadyTime now = SteadyClock::now();
  int expected = kRunning;
  if (deadline_ && now >= *deadline_ && stop_.compare_exchange_strong(expected, kTimedOut)) {
    *rc = CURLE_ABORTED_BY_CALLBACK;
    return true;
  }
  // Bytes came: the caller takes them before anything waits.
  if (progress_ != progress) return false;
  SteadyTime wake = now + std::min<Duration>(wait, 1s);
  if (deadline_) wake = std::min(wake, *deadline_);
  if (opts_.response_header_timeout > Duration::zero() && !parser_.started) {
    if (!sent_at_) {
      // The limit counts from the moment the whole request was written.
      curl_off_t pretransfer = 0, uploaded = 0;
      curl_easy_getinfo(hs.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      curl_easy_getinfo(hs.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      if (pretransfer > 0 && uploaded >= static_cast<curl_off_t>(req_.body.size())) sent_at_ = now;
    } else if (now - *sent_at_ >= opts_.response_header_timeout) {
      expected = kRunning;
      if (stop_.compare_exchange_strong(expected, kHeaderTimeout)) {
        *rc = CURLE_ABORTED_BY_CALLBACK;
        return true;
      }
    } else {
      wake =
          std::min(wake, *sent_at_ + std::chrono::duration_cast<SteadyClock::duration>(opts_.response_header_timeout));
    }
  }
  const int wait_ms = static_cast<int>(std::max<long>(0, Millis(wake - SteadyClock::now())));
  curl_multi_poll(hs.multi, nullptr, 0, wait_ms, nullptr);
  return false;
}

void Exchange::Finish(const Handles& hs) {
  const bool log_cancel = opts_.log_cancels && stop_.load() == kTimedOut;
  const std::string uri = url_.RequestURI();
  const SteadyTime cancel_start = SteadyClock::now();
  if (log_cancel) log::Warnf("Cancelling request with uri %q", uri);
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(hs.multi, hs.easy);
  if (log_cancel) {
    log::Warnf("Request with uri %q successfully cancelled after %v", uri,
               std::chrono::duration_cast<Duration>(SteadyClock::now() - cancel_start));
  }
  canceled_watch_.reset();
  closed_watch_.reset();
}

Error Exchange::Failure(CURLcode rc) const {
  const std::string prefix = Prefix();
  switch (stop_.load()) {
    case kCanceled:
      return ErrCanceled(prefix + "context canceled");
    case kTimedOut:
      return ErrTimeout(prefix +
                        (parser_.complete
                             ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                             : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
    case kHeaderTimeout:
      return ErrTimeout(prefix + "net/http: timeout awaiting response headers");
    case kReaderClosed:
      return ErrClosed("http: read on closed response body");
    case kTooLarge:
      return Error::New(ErrorCode::kInvalid,
                        Sprintf("%sresponse body larger than the limit of %d bytes", prefix, too_large_limit_));
    default:
      break;
  }
  if (dial_error_) return Error::New(dial_error_.code(), prefix + dial_error_.message());
  const std::string reason = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) return ErrTimeout(prefix + reason);
  return Error::New(prefix + reason);
}

// What a transport's calls share; streams keep it alive past the transport.
struct Core {
  explicit Core(TransportOptions o) : opts(std::move(o)) {
    dialer = opts.dialer ? opts.dialer : std::make_shared<timeoutCapableDialer>(opts.dial_timeout, Duration::zero());
  }
  TransportOptions opts;
  std::shared_ptr<proxy::Dialer> dialer;
  HandlePool pool;
};

Error Unsent(const HttpRequest& req, const Error& e) {
  return Error::New(e.code(), Sprintf("%s %q: %s", MethodWord(req.method), req.url, e.message()));
}

// A stream read by its caller's task: each read drives the transfer itself
// (no task of its own), so bytes that arrived while the caller was busy are
// taken in one piece, and a caller that gathers sleeps without waking for
// each of the peer's writes.
class CurlStream final : public ResponseStream {
 public:
  // libcurl's receive buffer for streams. One step reads the socket into it
  // at most 100 times (libcurl's limit of reads while the socket has more),
  // which bounds the bytes a step takes (kStreamStepBytes).
  static constexpr long kReceiveBuffer = 16 << 10;
  static_assert(100 * kReceiveBuffer == kStreamStepBytes);

  CurlStream(std::shared_ptr<Core> core, HttpRequest req) : core_(std::move(core)), req_(std::move(req)) {}
  ~CurlStream() override {
    Close();
    if (x_) {
      x_->Finish(*hs_);
      x_.reset();
    }
    if (hs_) core_->pool.Give(*hs_);
  }

  // Sends the request and drives the transfer until the head has arrived.
  Error Open() {
    hs_ = core_->pool.Take();
    if (!hs_) return Error::New("curl: cannot create a transfer handle");
    x_ = std::make_unique<Exchange>(core_->opts, core_->dialer, req_);
    x_->set_closed_signal(closed_);
    x_->on_body = [this](const char* p, size_t n) {
      pending_.append(p, n);
      return true;
    };
    if (Error e = x_->Prepare(hs_->easy)) {
      x_.reset();
      return Unsent(req_, e);
    }
    curl_easy_setopt(hs_->easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    x_->Start(*hs_);
    while (!done_ && !x_->parser().complete) done_ = x_->Step(*hs_, 1s, &rc_);
    if (!x_->parser().complete) {
      if (rc_ != CURLE_OK) return x_->Failure(rc_);
      return Error::New(Sprintf("%s %q: no response", MethodWord(req_.method), req_.url));
    }
    head_ = x_->parser().head;
    return Error();
  }

  const HttpResponse& Head() const override { return head_; }

  Result<size_t> Read(char* buf, size_t n) override { return ReadGathered(buf, n, SteadyTime{}, std::nullopt); }

  Result<size_t> ReadGathered(char* buf, size_t n, SteadyTime gather, std::optional<SteadyTime> until) override {
    for (;;) {
      if (closed_flag_.load()) return ErrClosed("http: read on closed response body");
      const SteadyTime now = SteadyClock::now();
      if (pos_ < pending_.size() && (done_ || now >= gather)) return Take(buf, n);
      if (done_) {
        if (rc_ != CURLE_OK) return x_->Failure(rc_);
        return ErrEOF();
      }
      if (now < gather) {
        // Gathering: the peer's writes collect in the socket buffers while
        // this task sleeps; a stop or the time limit ends the sleep.
        RecvCase<Unit> cancel(req_.cancel);
        RecvCase<Unit> closed(closed_);
        TimerCase timer(x_->deadline() ? std::min(gather, *x_->deadline()) : gather);
        (void)Select({&cancel, &closed, &timer});
        gather = SteadyTime{};
        continue;
      }
      const size_t had = pending_.size();
      if (until && now >= *until) {
        // One look at the sockets without waiting, then nothing to report.
        done_ = x_->Step(*hs_, Duration::zero(), &rc_);
        if (pending_.size() == had && !done_) return size_t{0};
        continue;
      }
      done_ = x_->Step(*hs_, until ? std::chrono::duration_cast<Duration>(*until - now) : Duration(1s), &rc_);
    }
  }

  void Close() override {
    closed_flag_.store(true);
    closed_->Close();
  }

 private:
  size_t Take(char* buf, size_t n) {
    const size_t k = std::min(n, pending_.size() - pos_);
    std::memcpy(buf, pending_.data() + pos_, k);
    pos_ += k;
    if (pos_ == pending_.size()) {
      pending_.clear();
      pos_ = 0;
    }
    return k;
  }

  std::shared_ptr<Core> core_;
  const HttpRequest req_;  // the exchange refers to it
  std::optional<Handles> hs_;
  std::unique_ptr<Exchange> x_;
  HttpResponse head_;
  std::string pending_;  // body bytes from libcurl; read from pos_
  size_t pos_ = 0;
  bool done_ = false;
  CURLcode rc_ = CURLE_OK;
  std::atomic<bool> closed_flag_{false};
  std::shared_ptr<Signal> closed_ = MakeSignal();
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions opts) : core_(std::make_shared<Core>(std::move(opts))) { GlobalInit(); }

  Result<HttpResponse> RoundTrip(const HttpRequest& req) override {
    std::optional<Handles> hs = core_->pool.Take();
    if (!hs) return Error::New("curl: cannot create a transfer handle");
    Error err;
    std::string body;
    HttpResponse head;
    {
      Exchange x(core_->opts, core_->dialer, req);
      x.set_ask_gzip(true);
      // The limit counts the body as the caller sees it: after gzip.
      const int64_t limit = req.max_body;
      x.on_head = [&x, limit] {
        if (limit > 0 && x.parser().head.content_length > limit) x.RefuseBody(limit);
      };
      x.on_body = [&x, &body, limit](const char* p, size_t n) {
        if (limit > 0 && static_cast<int64_t>(body.size() + n) > limit) return x.RefuseBody(limit);
        body.append(p, n);
        return true;
      };
      if (Error e = x.Prepare(hs->easy)) {
        err = Unsent(req, e);
      } else {
        const CURLcode rc = x.Run(*hs);
        if (rc != CURLE_OK) err = x.Failure(rc);
        head = std::move(x.parser().head);
      }
    }
    core_->pool.Give(*hs);
    if (err) return err;
    head.body = std::move(body);
    return head;
  }

  Result<std::unique_ptr<ResponseStream>> Stream(const HttpRequest& req) override {
    auto s = std::make_unique<CurlStream>(core_, req);
    TQ_RETURN_IF_ERROR(s->Open());
    return std::unique_ptr<ResponseStream>(std::move(s));
  }

 private:
  std::shared_ptr<Core> core_;
};

std::mutex g_default_mu;
std::unique_ptr<Transport>& DefaultSlot() {
  static std::unique_ptr<Transport>* slot = new std::unique_ptr<Transport>();
  return *slot;
}
std::unique_ptr<Transport>& DirectSlot() {
  static std::unique_ptr<Transport>* slot = new std::unique_ptr<Transport>();
  return *slot;
}
std::atomic<int64_t> g_default_client_timeout{0};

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

std::unique_ptr<Transport> NewCurlTransport() {
  TransportOptions opts;
  opts.proxy = ProxyFromEnvironment();
  return NewCurlTransport(std::move(opts));
}

std::unique_ptr<Transport> NewCurlTransport(TransportOptions options) {
  return std::make_unique<CurlTransport>(std::move(options));
}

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

Transport& DirectTransport() {
  std::lock_guard<std::mutex> lock(g_default_mu);
  std::unique_ptr<Transport>& slot = DirectSlot();
  if (!slot) slot = NewCurlTransport(TransportOptions{});
  return *slot;
}

void SetDirectTransport(std::unique_ptr<Transport> t) {
  std::lock_guard<std::mutex> lock(g_default_mu);
  DirectSlot() = std::move(t);
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.remove_suffix(1);
  if (EqualFold(host, "localhost")) return true;
  if (host.size() > 10 && EqualFold(host.substr(host.size() - 10), ".localhost")) return true;
  const std::optional<IP> ip = IP::Parse(host);
  return ip && ip->IsLoopback();
}

Duration DefaultClientTimeout() { return Duration(g_default_client_timeout.load()); }
void SetDefaultClientTimeout(Duration d) { g_default_client_timeout.store(d.count()); }

}  // namespace tq::xnet
