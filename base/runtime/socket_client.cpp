// Client half of the socket toolkit.
#include "runtime/socket_common.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Opens client sockets and hands sends, receives and timeouts to the shared kv functions along
// with this half's record. Init picks the transport for the whole process, so a later Init of
// another type changes how sockets already open are treated. For datagrams the global holds the
// current destination.
BlkCommSocketParamTag g_blkCommClientParam = {nullptr, 0, 0};

namespace {

kv::SocketHalf g_client = {KV_COMM_STREAM, &g_blkCommClientParam, {0}};

} // namespace

extern "C" {

KvResult KvCommClientInit(uint32_t type, const BlkCommSocketParamTag *param, uint64_t *outSocket)
{
    g_client.type = type;
    if (param == nullptr || outSocket == nullptr)
        return KV_ERR_PARAM;
    if (type == KV_COMM_STREAM)
        return kv::StreamConnect(param, outSocket);
    if (type == KV_COMM_DATAGRAM) {
        // The same port serves as destination and as local port, so this socket hears what others
        // send to that port.
        kv::SetDestination(&g_client, param->address, param->port);
        return kv::DatagramBind(param->port, outSocket);
    }
    return KV_ERR_PARAM;
}

KvResult KvCommClientSendData(uint64_t sock, const void *data, int32_t length)
{
    return kv::SendAll(&g_client, sock, data, length);
}

KvResult KvCommClientRecvData(uint64_t sock, void *buffer, int32_t *ioLength)
{
    return kv::Receive(&g_client, sock, buffer, ioLength);
}

KvResult KvCommClientGetParam(uint64_t sock, int32_t which, int32_t *seconds)
{
    return kv::GetTimeout(sock, which, seconds);
}

KvResult KvCommClientSetParam(uint64_t sock, int32_t which, const int32_t *seconds)
{
    return kv::SetTimeout(sock, which, seconds);
}

KvResult KvCommClientMulticast(uint64_t sock, const char *group)
{
    if (group == nullptr)
        return KV_ERR_PARAM;
    const int fd = static_cast<int>(sock);
    unsigned char loop = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
        return static_cast<KvResult>(errno);
    }
    // INADDR_ANY leaves the choice of the interface to the kernel.
    ip_mreq membership;
    membership.imr_multiaddr.s_addr = inet_addr(group);
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
        return static_cast<KvResult>(errno);
    }
    // Done only after the join succeeded, so a failure keeps the old destination. The port stays
    // the one currently in the record.
    kv::SetDestination(&g_client, group, g_blkCommClientParam.port);
    return KV_OK;
}

KvResult KvCommClientGetServerInfo(uint64_t sock, BlkCommPeerInfoTag *info)
{
    return kv::PeerInfo(sock, info);
}

// Closes no socket and keeps the type and destination.
KvResult KvCommClientRelease(void) { return KV_OK; }

} // extern "C"
