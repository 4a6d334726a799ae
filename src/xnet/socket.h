// The platform half of xnet: TCP sockets and the host-name resolver. Private
// to xnet; everything above it (dialers, proxies, the transport) is portable.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "xnet/conn.h"
#include "xnet/ip.h"

namespace tq::xnet::sys {

// Connects to ip:port. Gives up at `deadline` (kTimeout, "i/o timeout") or
// when `cancel` closes (kCanceled, "operation was canceled"); other failures
// read "connect: connection refused". `keepalive` > 0 turns TCP keep-alive on
// with that period (rounded up to whole seconds).
Result<std::unique_ptr<Conn>> ConnectTcp(const IP& ip, int port, const std::shared_ptr<Signal>& cancel,
                                         std::optional<SteadyTime> deadline, Duration keepalive,
                                         Duration rw_timeout);

// The addresses of `host`; `family` 4 or 6 asks for one family only, 0 for both.
Result<std::vector<IP>> Resolve(std::string_view host, int family);

}  // namespace tq::xnet::sys
