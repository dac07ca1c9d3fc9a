// The parts of the socket toolkit shared by its client and server halves.
#ifndef KV_RUNTIME_SOCKET_COMMON_H
#define KV_RUNTIME_SOCKET_COMMON_H

#include "kvbase.h"

namespace kv {

// One half's configuration: the transport type of its last Init and the
// destination of its datagram sends (exported as the half's global record).
struct SocketHalf {
    uint32_t type;
    BlkCommSocketParamTag *destination;
    char addressText[64];
};

// Remembers address and port as the half's datagram destination.
void SetDestination(SocketHalf *half, const char *address, uint16_t port);

// Stream socket connected to address:port within 5 s, left non-blocking.
KvResult StreamConnect(const BlkCommSocketParamTag *param, uint64_t *outSocket);
// Datagram socket with address reuse, bound to the port on all addresses.
KvResult DatagramBind(uint16_t port, uint64_t *outSocket);

KvResult SendAll(SocketHalf *half, uint64_t sock, const void *data, int32_t length);
KvResult Receive(SocketHalf *half, uint64_t sock, void *buffer, int32_t *ioLength);
KvResult GetTimeout(uint64_t sock, int32_t which, int32_t *seconds);
KvResult SetTimeout(uint64_t sock, int32_t which, const int32_t *seconds);
KvResult PeerInfo(uint64_t sock, BlkCommPeerInfoTag *info);

} // namespace kv

#endif
