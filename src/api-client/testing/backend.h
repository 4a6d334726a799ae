// A substitute backend on a loopback port (tests only): records every
// request (method, raw target, headers, the body decoded from gzip, the
// length on the wire) and
// answers with a handler the test sets.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api-client/client.h"
#include "base/chan.h"
#include "base/strings.h"
#include "base/testing/eventually.h"

namespace tq::api_client::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // "/v2/hosts/1/credentials?type=mysql"
  httplib::Headers headers;
  std::string body;            // decoded from gzip when it came compressed
  std::string content_length;  // the header: bytes on the wire
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class Backend {
 public:
  using Handler = std::function<void(const SeenRequest&, httplib::Response&)>;

  Backend() {
    const auto record = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.target, req.headers, req.body, req.get_header_value("Content-Length")};
      Handler h;
      std::shared_ptr<Signal> hang;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(seen);
        h = handler_;
        hang = hang_;
      }
      if (hang) {
        ++held_;
        hang->Recv();
      }
      if (h) h(seen, res);
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Put(".*", record);
    server_.Delete(".*", record);
    server_.set_keep_alive_max_count(1);  // no idle connections to wait for at stop
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    (void)tq::testing::Eventually([this] { return server_.is_running(); });
  }
  ~Backend() {
    Hang(false);
    server_.stop();
    thread_.join();
  }
  // A hung backend: while on, every request is taken and held without an
  // answer until hanging ends (at the latest when the backend goes away);
  // `held` counts the requests held so far.
  void Hang(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    if (on && !hang_) hang_ = MakeSignal();
    if (!on && hang_) {
      hang_->Close();
      hang_.reset();
    }
  }
  int held() const { return held_.load(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Answer(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  SeenRequest last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.empty() ? SeenRequest{} : seen_.back();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
  std::shared_ptr<Signal> hang_;
  std::atomic<int> held_{0};
};

// A bare HTTP/1.1 peer for what the server above does not read (bodies of
// GET requests): takes one request per connection, keeps its raw head and
// body, and answers 200 with `answer` as JSON.
class RawBackend {
 public:
  explicit RawBackend(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RawBackend() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Head and body of each request, as received.
  std::vector<std::pair<std::string, std::string>> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Loop() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      size_t head_end = std::string::npos;
      size_t want = 0;
      for (;;) {
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
          const std::string lower = ToLower(std::string_view(data).substr(0, head_end));
          const size_t cl = lower.find("content-length:");
          want = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
        }
        if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      if (head_end != std::string::npos) {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.emplace_back(data.substr(0, head_end), data.substr(head_end + 4, want));
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
          "Content-Length: " +
          std::to_string(answer_.size()) + "\r\n\r\n" + answer_;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> requests_;
};

// One backend, and one client of it, for the whole test program, never
// destroyed: for tests whose tasks (posting an event, say) may still use the
// client after the test has ended.
inline Backend& ProgramBackend() {
  static Backend* b = new Backend();
  return *b;
}
inline Client* ProgramClient() {
  static Client* c = [] {
    SetBaseURL(ProgramBackend().url());
    return NewClient("tok").release();
  }();
  return c;
}

}  // namespace tq::api_client::testing
