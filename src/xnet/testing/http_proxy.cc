/*
 * Handles one client connection per Serve call, on a worker thread of the LoopbackServer: it reads
 * a request head, records it under mu_, then either tunnels a CONNECT or rewrites an absolute-form
 * request for the target. Both paths end in Relay. The outgoing socket is registered with server_
 * so that stopping the server also wakes the relay; Serve closes that socket, while the client's
 * is closed by the worker once Serve returns.
 */
#include "xnet/testing/http_proxy.h"

#include <sys/socket.h>

#include <cstdlib>

#include "base/strings.h"

namespace tq::xnet::testing {

namespace {

// Connects to a loopback "127.0.0.1:port" or "localhost:port" (the only
// targets tests use).
int ConnectToHostPort(const std::string& hostport) {
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(hostport);
  if (!hp.ok()) return -1;
  const std::string host = hp->first == "localhost" ? "127.0.0.1" : hp->first;
  return ConnectTo(host, std::atoi(hp->second.c_str()));
}

}  // namespace

HttpProxy::HttpProxy() : server_([this](int fd) { Serve(fd); }) {}

void HttpProxy::Serve(int fd) {
  int out = -1;
  auto finish = [&] {
    if (out >= 0) server_.Close(out);
  };
  // The request head, byte by byte so that nothing after it is consumed.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return finish();
    head += c;
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  std::string auth;
  // pos stays on the CRLF that ends the previous line, so each header is the text between pos + 2
  // and the next CRLF.
  for (size_t pos = head.find("\r\n"); pos != std::string::npos && pos + 2 < head.size();) {
    const size_t end = head.find("\r\n", pos + 2);
    std::string h = head.substr(pos + 2, end - pos - 2);
    if (ToLower(h).starts_with("proxy-authorization:")) auth = h.substr(h.find(':') + 2);
    pos = end;
  }
  {
    // Recorded before any connect, so failed requests are seen too; one lock for both pushes keeps
    // equal indexes paired.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(line);
    authorizations_.push_back(auth);
  }
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method == "CONNECT") {
    out = ConnectToHostPort(target);
    if (out < 0) {
      WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return finish();
    }
    server_.Track(out);
    WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    Relay(fd, out);
    return finish();
  }
  // "GET http://host:port/path HTTP/1.1": forward in origin form, once.
  const size_t scheme_end = target.find("://");
  if (scheme_end == std::string::npos) {
    WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return finish();
  }
  const size_t path_start = target.find('/', scheme_end + 3);
  const std::string hostport = target.substr(scheme_end + 3, path_start - scheme_end - 3);
  const std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
  out = ConnectToHostPort(hostport);
  if (out < 0) {
    WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return finish();
  }
  server_.Track(out);
  // Dropping the final CRLF removes the blank line, so one more header fits. "Connection: close"
  // asks the target to close after its response, which ends Relay.
  std::string rest = head.substr(head.find("\r\n"));
  WriteAll(out, method + " " + path + " HTTP/1.1" + rest.substr(0, rest.size() - 2) + "Connection: close\r\n\r\n");
  Relay(fd, out);
  finish();
}

std::vector<std::string> HttpProxy::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}
std::vector<std::string> HttpProxy::authorizations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return authorizations_;
}

}  // namespace tq::xnet::testing
