// Host and Origin checks of the local web servers. A page on another site, or
// a name that DNS rebinding points at this machine, must not reach the token:
// requests name a loopback host and, when a browser sends an Origin, come from
// an allowed page. Plain C++ with no base library, so both servers can use it.
#ifndef KV_WEB_ORIGIN_H
#define KV_WEB_ORIGIN_H

#include <string_view>

namespace kvweb {

// True when the Host header names localhost, 127.0.0.1 or [::1], with the
// given port or without a port (host names compare case-insensitively).
bool HostAllowed(std::string_view host, unsigned port);

// True when the Origin header is one of the space-separated entries of
// allowedList: scheme and host equal case-insensitively, the port equal, or
// any port for an entry ending in ":*". "null" is never allowed.
bool OriginAllowed(std::string_view origin, std::string_view allowedList);

// True unless the Origin names this machine's loopback at a port that no
// listener of this process's account serves, or that another account's
// listener serves: any account may serve a page on a loopback port, and a
// page is this account's only where its own program served it. The port is
// the Origin's, or the scheme's default.
bool OriginOfOwnAccount(std::string_view origin);

// Both checks of a request: Host present and allowed; Origin allowed, and
// this account's, when the request carries one (hasOrigin).
bool RequestAllowed(std::string_view host, bool hasOrigin, std::string_view origin, unsigned port,
                    std::string_view allowedList);

} // namespace kvweb

#endif
