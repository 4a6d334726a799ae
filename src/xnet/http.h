// The process-wide HTTP transport.
//
// Every HTTP client of the agent (backend API, parameter store, Vitess
// endpoint) sends its requests through `DefaultTransport()` unless it brings
// its own. The transport never follows redirects: a 3xx answer comes back as a
// response, and the caller decides what that means. It is safe for concurrent
// use from any task.
//
// Errors carry the method and address in front of the transport's reason, as
//   Get "http://127.0.0.1:15000/debug/health": connection refused
// with code kTimeout when a time limit cut the call and kCanceled when the
// caller's cancel signal closed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/duration.h"
#include "base/error.h"

namespace tq::xnet {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Limit for the whole call, reading the body included; 0: none.
  Duration timeout{0};
  // Closing this signal aborts the call, also while a body is being read.
  std::shared_ptr<Signal> cancel;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t content_length = -1;  // -1: not declared
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string_view> Header(std::string_view name) const;
};

// A response whose body is read as it arrives.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Status and headers; `body` stays empty.
  virtual const HttpResponse& Head() const = 0;
  // Up to `n` bytes of the body; kEOF at its end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the transfer. May be called from another task while a Read waits:
  // that Read then fails promptly. Safe to call more than once.
  virtual void Close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request and reads the whole answer.
  virtual Result<HttpResponse> RoundTrip(const HttpRequest& req) = 0;
  // Sends the request and returns once the status and headers have arrived.
  virtual Result<std::unique_ptr<ResponseStream>> Stream(const HttpRequest& req) = 0;
};

Transport& DefaultTransport();
// Replaces the process-wide transport (start-up only, before any request).
void SetDefaultTransport(std::unique_ptr<Transport> t);

// The transport built on the platform's HTTP library, with default settings.
std::unique_ptr<Transport> NewCurlTransport();

// "Get", "Post", ...: the method as it starts an error text.
std::string MethodWord(std::string_view method);

}  // namespace tq::xnet
