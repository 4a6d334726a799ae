/*
 * Turns one backend call into an HTTP exchange and folds its result into an Outcome. makeRequest
 * encodes and compresses the Body, builds the address and headers, sends the request through the
 * transport and hands the answer to the Sink. A failure before the send leaves built false and no
 * answer; a transport failure leaves built true and no answer; a later one carries the answer
 * beside the error. The call is const and edits its own copy of the headers, so concurrent calls
 * share just the client's settings.
 */
#include "api-client/core.h"

#include "api-client/gzip.h"
#include "api-client/json.h"
#include "base/gofmt.h"
#include "xnet/url.h"

namespace tq::api_client {

namespace {

bool IsRedirect(int status) {
  // Other 3xx codes, such as 304, are not redirects here and end up as a failed status in
  // makeRequest.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first 50 bytes with everything outside 32..126 shown as '.'.
std::string Printable(std::string_view body) {
  std::string out(body.substr(0, 50));
  for (char& c : out) {
    // Bytes from 0x80 up are caught whether char is signed (negative, below 32) or unsigned (above
    // 126), so a two-byte UTF-8 letter shows as two dots.
    if (c < 32 || c > 126) c = '.';
  }
  return out;
}

ApiResponse FromHttp(xnet::HttpResponse&& r) {
  ApiResponse a;
  a.StatusCode = r.status;
  a.Status = std::move(r.status_text);
  a.Header = std::move(r.headers);
  a.ContentLength = r.content_length;
  a.Body = std::move(r.body);
  return a;
}

// Runs the body's close action once, on every way out of a call.
struct CloseOnExit {
  const std::function<void()>* close;
  ~CloseOnExit() {
    if (close != nullptr && *close) (*close)();
  }
};

}  // namespace

ClientBase::ClientBase(Flavor flavor, std::string token, std::string_view user_agent)
    : token_(std::move(token)), flavor_(std::move(flavor)) {
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  // Reads token_, not the parameter, which was moved from in the initializer list.
  Headers["Authorization"] = "Bearer " + token_;
  Headers["User-Agent"] = std::string(user_agent);
}

// cancel_ is not in the list and so starts null. transport_ is copied as a bare pointer: both
// clients send through the same object, which must outlive them.
ClientBase::ClientBase(const ClientBase& other, Duration timeout)
    : Headers(other.Headers),
      Log(other.Log),
      token_(other.token_),
      gzipEnabled_(other.gzipEnabled_),
      compressionLevel_(other.compressionLevel_),
      readOnly_(other.readOnly_),
      timeout_(timeout),
      maxBody_(other.maxBody_),
      flavor_(other.flavor_),
      transport_(other.transport_) {}

ClientBase::Outcome ClientBase::makeRequest(std::string_view base, std::string_view method, std::string_view path,
                                            const std::map<std::string, std::string>& query, const Body& body,
                                            const Sink& result) const {
  Outcome out;
  // Set up before the first return, so the stream is closed in read-only mode and after encoding
  // errors too.
  CloseOnExit closer{body.stream_ ? &body.stream_->close : nullptr};

  // 1. Read-only: nothing that changes the backend leaves the process.
  if (readOnly_ && method != "GET" && method != "HEAD") {
    // The sink is not touched and built stays false, so the caller's value keeps what it held and
    // the call does not count as traffic.
    ApiResponse ok;
    ok.StatusCode = 200;
    ok.Status = "200 OK";
    ok.ContentLength = 0;
    out.reply.response = std::move(ok);
    return out;
  }

  // 2. The body, compressed in memory before anything is sent.
  std::string payload;
  std::string content_type = "application/json";
  std::string content_encoding;
  if (body.json_) {
    JsonWriter w;
    body.json_(w);
    if (w.error()) {
      out.reply.error = w.error();
      return out;
    }
    payload = w.Take();
    if (gzipEnabled_) {
      Result<std::string> z = Gzip(payload, compressionLevel_);
      if (!z.ok()) {
        out.reply.error = z.error();
        return out;
      }
      payload = std::move(*z);
      content_encoding = "gzip";
    }
  } else if (body.stream_) {
    payload = body.stream_->data;
    content_type = body.stream_->contentType;
    // When compression applies, "gzip" replaces the stream's own contentEncoding; otherwise the
    // data goes out as given, under the encoding the stream declares.
    if (body.stream_->gzipIt && gzipEnabled_) {
      Result<std::string> z = Gzip(payload, compressionLevel_);
      if (!z.ok()) {
        out.reply.error = z.error();
        return out;
      }
      payload = std::move(*z);
      content_encoding = "gzip";
    } else {
      content_encoding = body.stream_->contentEncoding;
    }
  }

  // 3. The address.
  const std::string query_text = query.empty() ? "" : "?" + xnet::EncodeQuery(query);
  xnet::HttpRequest req;
  req.method = std::string(method);
  // Version "v2" and path "/status" give base + "/v2/status"; a base ending in a slash would
  // double it.
  req.url = Sprintf("%s/%s%s%s", base, flavor_.version, path, query_text);
  if (Result<xnet::Url> u = xnet::ParseURL(req.url); !u.ok()) {
    out.reply.error = u.error();
    return out;
  }

  // 4. Headers: the client's, then the body's, then what the sink asks for.
  std::map<std::string, std::string> headers = Headers;
  headers["Content-Type"] = content_type;
  if (!content_encoding.empty()) headers["Content-Encoding"] = content_encoding;
  if (result.writer_) {
    if (!result.writer_->accept.empty()) headers["Accept"] = result.writer_->accept;
    if (!result.writer_->acceptEncoding.empty()) headers["Accept-Encoding"] = result.writer_->acceptEncoding;
  }
  req.headers.assign(headers.begin(), headers.end());
  // Taken after compression and before the move empties payload.
  out.bytesSent = payload.size();
  req.body = std::move(payload);
  req.timeout = timeout_;
  req.cancel = cancel_;
  req.max_body = maxBody_;
  out.built = true;

  // 5. Send, within the client's total time limit.
  xnet::Transport& transport = transport_ != nullptr ? *transport_ : xnet::DefaultTransport();
  Result<xnet::HttpResponse> sent = transport.RoundTrip(req);
  if (!sent.ok()) {
    out.reply.error = sent.error();
    return out;
  }
  // Must be read before the next statement moves the response away.
  const std::optional<std::string> location =
      IsRedirect(sent->status) ? std::optional<std::string>(sent->Header("Location")) : std::nullopt;
  ApiResponse resp = FromHttp(std::move(*sent));
  if (location) {
    // Never followed: the token must not travel to another address.
    out.reply.error = Error::New(Sprintf("%s %q: %s", xnet::MethodWord(method), *location, flavor_.redirectError));
    resp.Body.clear();
    out.reply.response = std::move(resp);
    return out;
  }

  // 6. A failed status is an error, but the answer is still read.
  if (resp.StatusCode > 299) {
    // With 120 bytes left after compression, a 404 reads "HTTP Status Code: 404 Not Found [sending
    // 120 bytes]".
    out.reply.error = flavor_.statusErrorWithBytes
                          ? Error::New(Sprintf("HTTP Status Code: %s [sending %d bytes]", resp.Status, out.bytesSent))
                          : Error::New("HTTP Status Code: " + resp.Status);
  }

  // 7. Decoding.
  bool decoded = false;
  // An undeclared length (-1) still goes to decoding. HEAD is excluded because its answer may
  // declare a length for a body it does not carry.
  if (!result.empty() && resp.ContentLength != 0 && method != "HEAD") {
    decoded = true;
    if (result.writer_) {
      if (result.writer_->out != nullptr) *result.writer_->out = resp.Body;
    } else {
      // A body of white space passes without an error when the length is -1, and the decoder is
      // not called; with a declared length of 4 the same body is an EOF error.
      Result<nlohmann::json> v = DecodeFirstValue(resp.Body);
      Error err;
      if (!v.ok()) {
        // An empty answer of undeclared length is no answer, not a failure.
        if (!(v.error().Is(ErrorCode::kEOF) && resp.ContentLength <= 0)) err = v.error();
      } else {
        err = result.decode_(*v);
      }
      // The first error wins: a 500 whose body is not JSON still reports the status, not the
      // decoding failure.
      if (err && !out.reply.error) out.reply.error = err;
    }
  }

  // 9. An answer nobody asked for is worth a warning.
  if (!out.reply.error && !decoded && Log && !resp.Body.empty()) {
    Log->Warnf("%s %s unexpected payload[%d] %q", method, path, resp.Body.size(), Printable(resp.Body));
  }
  out.reply.response = std::move(resp);
  return out;
}

}  // namespace tq::api_client
