// The client of the Vitess process's HTTP status endpoint.
//
// `vitessDB` offers the three request forms the agent needs: the whole body as
// text (health check), one JSON document (debug variables, VSchema) and a
// stream read line by line (query log). Requests go through the process-wide
// HTTP transport (the direct one for a server on this host's loopback),
// refuse redirects, have an overall time limit (60 s unless changed with
// `SetTimeout`), take whole bodies of at most `kMaxBody` bytes, and end when
// the client's cancel signal closes. The user and password of the address
// travel in the authorization header, never in a URL that an error text
// could quote. A client is used by one task at a time, except that `Close`
// may come from any task: it ends a stream read in progress.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/duration.h"
#include "base/error.h"
#include "xnet/http.h"
#include "xnet/url.h"

namespace tq::vitess {

// An endpoint address: scheme://[user[:password]@]host:port.
using URL = xnet::Url;

// Reads an endpoint address; errors "%q is not an URL: %v", "invalid VT URL: %q"
// and "invalid VT URL [port]: %q".
Result<URL> parseURL(std::string_view text);
// The address in its usual form with a non-empty password shown as "...." and
// an empty one as "...".
std::string urlMaskPassword(const URL& url);
// `text` with the password of `address` (scheme://user:password@host:port)
// replaced by "...." wherever it stands: as written, decoded, escaped for a
// URL, or inside a quoted text.
std::string maskAddressPassword(std::string text, std::string_view address);

// The largest /debug/vars (or other whole) answer taken.
inline constexpr int64_t kMaxBody = 16 << 20;

// A body read as it arrives, through a 4096-byte buffer.
class StreamReader {
 public:
  explicit StreamReader(std::shared_ptr<xnet::ResponseStream> body) : body_(std::move(body)) {}
  // The next bytes up to and including `delim`. At an error (time-out, end of
  // stream, closed) the incomplete rest is dropped and the error returned. A
  // run longer than `max` bytes without `delim` fails too, so that a peer
  // cannot make the reader hold unbounded data.
  Result<std::string> ReadBytes(char delim, size_t max = 16 << 20);
  // Up to `n` bytes as they arrive (what is buffered first).
  Result<size_t> Read(char* out, size_t n);
  // The same, gathering a peer's small writes (xnet::ResponseStream).
  Result<size_t> ReadGathered(char* out, size_t n, SteadyTime gather, std::optional<SteadyTime> until);

 private:
  std::shared_ptr<xnet::ResponseStream> body_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

struct Stream {
  std::unique_ptr<StreamReader> reader;
  // Ends the stream (closes the body); safe to run more than once.
  std::function<void()> cancel;
};

class vitessDB {
 public:
  virtual ~vitessDB() = default;
  // Releases the client and ends a stream in progress; safe to repeat.
  virtual void Close() = 0;
  // GETs `path` and decodes one JSON value into `target` (numbers as 64-bit floats).
  virtual Error JsonRequest(std::string_view path, nlohmann::json* target) = 0;
  // The overall time limit per request, reading the body included.
  virtual void SetTimeout(Duration d) = 0;
  virtual Result<Stream> StreamRequest(std::string_view path) = 0;
  // The address with the password masked.
  virtual std::string String() const = 0;
  virtual Result<std::string> StringRequest(std::string_view path) = 0;
};

// A client for `address` (trailing '/' removed, "http://" added when there is
// no scheme), or the address's validation error. Its requests end when
// `cancel` closes (null: never).
Result<std::shared_ptr<vitessDB>> NewVitessDB(std::string address, std::shared_ptr<Signal> cancel = nullptr);

// The health check that counts as connected: /debug/health answers exactly
// "ok" or "not ok". On success the open client; on failure the error (and the
// client closed).
Result<std::shared_ptr<vitessDB>> TryConnectingTo(const std::string& bindingHttp,
                                                  std::shared_ptr<Signal> cancel = nullptr);

}  // namespace tq::vitess
