/*
 * Walks each connection through the SOCKS5 stages in order: greeting, optional login, CONNECT
 * request, reply, relay. What the client sent is recorded under mu_ before the stage is answered,
 * so refused attempts show up in the accessors too. Scripted replies from options_ cut the
 * sequence short. A short read or an unsupported value simply returns, and the worker then closes
 * the connection.
 */
#include "xnet/testing/socks5_server.h"

#include <arpa/inet.h>

#include <string>

namespace tq::xnet::testing {

Socks5Server::Socks5Server(Socks5ServerOptions options)
    : options_(std::move(options)), server_([this](int fd) { Serve(fd); }) {}

void Socks5Server::Serve(int fd) {
  char hdr[2];
  if (!ReadAll(fd, hdr, 2) || hdr[0] != 5) return;
  // The count byte goes through uint8_t, because a plain char may be signed and 200 would turn
  // into a huge size.
  std::string methods(static_cast<uint8_t>(hdr[1]), '\0');
  if (!ReadAll(fd, methods.data(), methods.size())) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    greetings_.push_back(std::string(hdr, 2) + methods);
  }
  if (options_.greeting_reply) {
    WriteAll(fd, *options_.greeting_reply);
    return;
  }
  const bool need_login = !options_.user.empty();
  // Method 2 is user/password and 0 is no authentication. With a user configured, a client that
  // offers only 0 gets 0xff, "no acceptable method".
  const char wanted = need_login ? 2 : 0;
  if (methods.find(wanted) == std::string::npos) {
    WriteAll(fd, std::string("\x05\xff", 2));
    return;
  }
  WriteAll(fd, std::string("\x05", 1) + wanted);
  if (need_login) {
    char v[2];
    if (!ReadAll(fd, v, 2)) return;
    std::string user(static_cast<uint8_t>(v[1]), '\0');
    char plen;
    if (!ReadAll(fd, user.data(), user.size()) || !ReadAll(fd, &plen, 1)) return;
    std::string password(static_cast<uint8_t>(plen), '\0');
    if (!ReadAll(fd, password.data(), password.size())) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      logins_.push_back(user + ":" + password);
    }
    const bool ok = user == options_.user && password == options_.password;
    // Status 0 means success; a failed login is answered first and then dropped.
    WriteAll(fd, std::string("\x01", 1) + (ok ? '\0' : '\x01'));
    if (!ok) return;
  }
  char req[4];
  if (!ReadAll(fd, req, 4) || req[1] != 1) return;
  std::string host;
  // Address types: 1 is four IPv4 bytes, 4 is sixteen IPv6 bytes, 3 is a name after a length byte.
  if (req[3] == 1) {
    unsigned char b[4];
    if (!ReadAll(fd, reinterpret_cast<char*>(b), 4)) return;
    host = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  } else if (req[3] == 4) {
    unsigned char b[16];
    char text[INET6_ADDRSTRLEN];
    if (!ReadAll(fd, reinterpret_cast<char*>(b), 16)) return;
    ::inet_ntop(AF_INET6, b, text, sizeof text);
    host = text;
  } else if (req[3] == 3) {
    char n;
    if (!ReadAll(fd, &n, 1)) return;
    host.assign(static_cast<uint8_t>(n), '\0');
    if (!ReadAll(fd, host.data(), host.size())) return;
  } else {
    return;
  }
  unsigned char pb[2];
  if (!ReadAll(fd, reinterpret_cast<char*>(pb), 2)) return;
  // The port comes high byte first: 0x01 0xbb is 1 * 256 + 187 = 443.
  const int port = pb[0] << 8 | pb[1];
  {
    std::lock_guard<std::mutex> lock(mu_);
    targets_.push_back((host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port));
  }
  if (options_.connect_reply) {
    WriteAll(fd, *options_.connect_reply);
    return;
  }
  const std::string kBound("\x01\x7f\x00\x00\x01\x00\x00", 7);
  if (options_.reply_code != 0) {
    WriteAll(fd, std::string("\x05", 1) + static_cast<char>(options_.reply_code) + '\0' + kBound);
    return;
  }
  auto it = options_.hosts.find(host);
  // ConnectTo takes only IP literals, so a name absent from hosts fails here and is answered with
  // code 5.
  const int out = ConnectTo(it != options_.hosts.end() ? it->second : host, port);
  if (out < 0) {
    WriteAll(fd, std::string("\x05\x05\x00", 3) + kBound);  // connection refused
    return;
  }
  // Tracked before the relay starts, so that stopping the server can interrupt it.
  server_.Track(out);
  WriteAll(fd, std::string("\x05\x00\x00", 3) + kBound);
  Relay(fd, out);
  server_.Close(out);
}

std::vector<std::string> Socks5Server::greetings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return greetings_;
}
std::vector<std::string> Socks5Server::logins() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logins_;
}
std::vector<std::string> Socks5Server::targets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return targets_;
}

}  // namespace tq::xnet::testing
