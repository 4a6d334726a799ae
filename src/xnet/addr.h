// Texts of the form address:port, as the local links and dialers use them.
//
// All functions are pure except `GetOrResolveBindStr` and `LookupHost`, which
// ask the platform resolver. Safe from any task. The strict host:port split of
// dial addresses is `SplitHostPort` in base/strings.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "xnet/ip.h"

namespace tq::xnet {

// The IP address in `text`, which may be written in square brackets. IPv4
// addresses (also ::ffff:a.b.c.d) come back in their 4-byte form.
std::optional<IP> GetIP(std::string_view text);
// `GetIP` as text, or empty.
std::string GetIPStr(std::string_view text);

// The address and port of a bind text written back canonically:
// "127.0.0.1:3306", "[::1]:80"; "0:3306" is "[::]:3306". Empty when the text
// is not an IP address with a port ("localhost:3306" is empty).
std::string GetBindStr(std::string_view text);

struct HostPort {
  std::string host;
  int port = 0;
};
// Host and port of "host:port" or "[v6]:port"; nullopt for texts with a
// blank, ',', '@' or '!', an empty or bracketed host, or a bad port.
std::optional<HostPort> SplitHostAndPort(std::string_view text);

// `GetBindStr` of the text if it is an address; otherwise the host is looked
// up and every address found is written as `GetBindStr` writes it, in the
// resolver's order. Empty on any failure.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

// Switches the network namespace of the calling task. This platform has none
// to switch: the call does nothing and so does the returned restore action.
std::function<void()> SetDefaultNetNamespace(std::string_view name);

// The addresses of `host` from the platform resolver, in its order. Errors
// read "lookup x: no such host".
Result<std::vector<IP>> LookupHost(std::string_view host);

}  // namespace tq::xnet
