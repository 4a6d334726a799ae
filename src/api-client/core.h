// The request machinery the backend clients share: JSON bodies compressed
// with gzip, fixed headers, a total time limit per call, no redirects,
// read-only mode, decoding of answers and the warning about answers nobody
// asked for. `api_client::Client` (client.h) adds its services and traffic
// counters; the security gateway's client adds its own.
//
// A client is set up at start-up and then shared: calls may run from any
// number of tasks at once; the settings are not changed after start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api-client/records.h"
#include "base/chan.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "log/log.h"
#include "xnet/http.h"

namespace tq::api_client {

// The backend's answers are small JSON documents; anything larger than this
// is refused rather than held in memory.
inline constexpr int64_t kMaxResponseBody = 8 << 20;

// The HTTP answer of a call.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> Header;
  int64_t ContentLength = -1;  // -1: not declared
  std::string Body;            // as received (also when it was decoded)
};

// What a call returns: the answer (absent when none came) and the error. A
// failed status comes with its answer.
struct Reply {
  std::optional<ApiResponse> response;
  Error error;
};
template <class T>
struct ValueReply : Reply {
  T value{};
};

// A request body from a byte source instead of a JSON value.
struct stream {
  std::string data;
  std::string contentType;
  std::string contentEncoding;  // sent when the body is not compressed here
  bool gzipIt = true;           // compress (with Content-Encoding gzip)
  std::function<void()> close;  // run once when the call is over
};

// An answer sink for raw bytes, with the Accept and Accept-Encoding to ask for.
struct streamWriter {
  std::string* out = nullptr;
  std::string accept;
  std::string acceptEncoding;
};

// What a call sends.
class Body {
 public:
  Body() = default;  // no body
  // A JSON value written by `write`.
  static Body Json(std::function<void(JsonWriter&)> write) {
    Body b;
    b.json_ = std::move(write);
    return b;
  }
  // A record, list or map with a `WriteJson` overload (records.h).
  template <class T>
  static Body Of(const T& value) {
    return Json([&value](JsonWriter& w) { WriteJson(w, value); });
  }
  static Body From(stream s) {
    Body b;
    b.stream_ = std::move(s);
    return b;
  }
  bool empty() const { return !json_ && !stream_; }

 private:
  friend class ClientBase;
  std::function<void(JsonWriter&)> json_;
  std::optional<stream> stream_;
};

// Where the answer goes.
class Sink {
 public:
  Sink() = default;  // nowhere: an answer body is unexpected
  // `decode` receives the answer's first JSON value.
  static Sink Json(std::function<Error(const nlohmann::json&)> decode) {
    Sink s;
    s.decode_ = std::move(decode);
    return s;
  }
  static Sink To(streamWriter w) {
    Sink s;
    s.writer_ = std::move(w);
    return s;
  }
  bool empty() const { return !decode_ && !writer_; }

 private:
  friend class ClientBase;
  std::function<Error(const nlohmann::json&)> decode_;
  std::optional<streamWriter> writer_;
};

class ClientBase {
 public:
  virtual ~ClientBase() = default;
  ClientBase(const ClientBase&) = delete;
  ClientBase& operator=(const ClientBase&) = delete;

  // Sent with every request.
  std::map<std::string, std::string> Headers;
  // Where unexpected answers are reported (at WARN); absent: nowhere.
  std::optional<log::Logger> Log;

  // In read-only mode calls other than GET and HEAD send nothing and get a
  // 200 answer without a body.
  void SetReadOnly(bool on) { readOnly_ = on; }
  bool ReadOnly() const { return readOnly_; }
  void SetCompressionLevel(int level) { compressionLevel_ = level; }
  // The transport calls go through; null (the default): the process-wide one.
  void SetTransport(xnet::Transport* t) { transport_ = t; }
  // Every call ends (with a kCanceled error) when `cancel` closes: the agent
  // hands over its shutdown signal, so that no call outlives the shutdown.
  void SetCancel(std::shared_ptr<Signal> cancel) { cancel_ = std::move(cancel); }
  // The largest answer body taken (after gzip); a larger one fails the call.
  void SetMaxBody(int64_t bytes) { maxBody_ = bytes; }

 protected:
  struct Flavor {
    std::string version;        // path element after the base address: "v2"
    std::string redirectError;  // "api-client does not follow HTTP redirects"
    bool statusErrorWithBytes;  // "... [sending %d bytes]" after the status
  };
  // The outcome of one call, with what the traffic counters need.
  struct Outcome {
    Reply reply;
    bool built = false;      // a request was built (counted even if sending failed)
    uint64_t bytesSent = 0;  // body bytes as sent
  };

  ClientBase(Flavor flavor, std::string token, std::string_view user_agent);
  // A copy of `other`'s settings whose calls are not cancelled and have the
  // total time limit `timeout`.
  ClientBase(const ClientBase& other, Duration timeout);

  // One call to base + "/" + version + path (+ "?" + the query). `path`
  // starts with '/' and may carry a query string of its own.
  Outcome makeRequest(std::string_view base, std::string_view method, std::string_view path,
                      const std::map<std::string, std::string>& query, const Body& body, const Sink& result) const;

  std::string token_;
  bool gzipEnabled_ = true;
  int compressionLevel_ = -1;
  bool readOnly_ = false;
  Duration timeout_ = std::chrono::seconds(60);
  std::shared_ptr<Signal> cancel_;
  int64_t maxBody_ = kMaxResponseBody;

 private:
  Flavor flavor_;
  xnet::Transport* transport_ = nullptr;
};

}  // namespace tq::api_client
