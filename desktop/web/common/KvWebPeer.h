// Which local account is behind a loopback connection or a loopback port.
// Both web servers act with the rights of the account they run as, so they
// serve only that account's programs, and a page only where it came from a
// port that account serves. The kernel's socket table answers: the socket at
// the other end of a connection, or the listener a connection to a port would
// reach, and the account that made it. Plain C++ over Linux's socket
// diagnostics (one exact lookup per question, nothing to scan).
#ifndef KV_WEB_PEER_H
#define KV_WEB_PEER_H

#include <string_view>
#include <sys/types.h>

namespace kvweb {

// True when the program at the other end of this accepted TCP connection
// holds a socket this process's account made. A peer that cannot be found
// (it closed its socket, or the lookup failed) is not this account's.
bool PeerIsOwnAccount(int fd);

// The account whose open socket is the other end of the connection; false
// when it cannot be found.
bool PeerAccount(int fd, uid_t *uid);

// True for a host that names this machine's loopback: "localhost" and names
// under it, 127.x.x.x, "[::1]".
bool LoopbackHost(std::string_view host);

// True when a connection to the loopback host at this port reaches a listener this process's
// account made, and only such a listener: for "localhost", at least one of
// 127.0.0.1 and ::1 is listened on and every listener found is this
// account's. False for any other host.
bool LoopbackPortIsOwnAccount(std::string_view host, unsigned port);

} // namespace kvweb

#endif
