// Server half of the socket toolkit.
#include "runtime/socket_common.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Opens listening or sending sockets, accepts stream connections and leaves the transfers to the
// shared kv functions. For streams, Init gives the listening socket and WaitConnect a separate one
// for each client, which then carries the data. For datagrams, the socket from Init is used
// directly. Type and destination belong to the process, not to a socket, so the last Init decides
// for all of them.
BlkCommSocketParamTag g_blkCommSerParam = {nullptr, 0, 0};

namespace {

kv::SocketHalf g_server = {KV_COMM_STREAM, &g_blkCommSerParam, {0}};

} // namespace

extern "C" {

KvResult KvCommServerInit(uint32_t type, const BlkCommSocketParamTag *param, uint64_t *outSocket)
{
    // Stored before the checks, so a refused Init changes it too; KvCommServerSendData depends on
    // this value.
    g_server.type = type;
    if (param == nullptr || outSocket == nullptr)
        return KV_ERR_PARAM;
    if (type == KV_COMM_STREAM) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return static_cast<KvResult>(errno);
        int on = 1;
        sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_port = htons(param->port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        // Address reuse lets a restarted server bind while old connections on the port are still
        // in TIME_WAIT.
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
            bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            listen(fd, param->backlog) != 0) {
            KvResult r = static_cast<KvResult>(errno);
            close(fd);
            return r;
        }
        *outSocket = static_cast<uint64_t>(fd);
        return KV_OK;
    }
    if (type == KV_COMM_DATAGRAM) {
        // The server's datagram socket is not bound: the parameters name where it sends, and the
        // kernel picks a local port at the first send.
        kv::SetDestination(&g_server, param->address, param->port);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return static_cast<KvResult>(errno);
        *outSocket = static_cast<uint64_t>(fd);
        return KV_OK;
    }
    return KV_ERR_PARAM;
}

KvResult KvCommServerWaitConnect(uint64_t listenSocket, uint64_t *outSocket)
{
    if (outSocket == nullptr)
        return KV_ERR_PARAM;
    int fd;
    do {
        // The new socket is blocking, unlike the client's stream sockets, and the listening one
        // stays open for further calls. The peer's address is not taken here;
        // KvCommServerGetClientInfo can ask for it later.
        fd = accept4(static_cast<int>(listenSocket), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return static_cast<KvResult>(errno);
    *outSocket = static_cast<uint64_t>(fd);
    return KV_OK;
}

KvResult KvCommServerRecvData(uint64_t sock, void *buffer, int32_t *ioLength)
{
    return kv::Receive(&g_server, sock, buffer, ioLength);
}

KvResult KvCommServerSendData(uint64_t sock, const void *data, int32_t length)
{
    // After an Init with an unsupported type a send reports success and transmits nothing, whereas
    // the client half gets KV_ERR_PARAM from SendAll.
    if (g_server.type != KV_COMM_STREAM && g_server.type != KV_COMM_DATAGRAM)
        return KV_OK;
    return kv::SendAll(&g_server, sock, data, length);
}

KvResult KvCommServerGetParam(uint64_t sock, int32_t which, int32_t *seconds)
{
    return kv::GetTimeout(sock, which, seconds);
}

KvResult KvCommServerSetParam(uint64_t sock, int32_t which, const int32_t *seconds)
{
    return kv::SetTimeout(sock, which, seconds);
}

KvResult KvCommServerGetClientInfo(uint64_t sock, BlkCommPeerInfoTag *info)
{
    return kv::PeerInfo(sock, info);
}

// Listening and accepted sockets stay open.
KvResult KvCommServerRelease(void) { return KV_OK; }

} // extern "C"
