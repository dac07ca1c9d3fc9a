// KvTOLVENWebSocket: the local WebSocket service of the token for pages on
// this machine. Reads no arguments ("--sync" from the manager is ignored).
#include <cstdio>
#include <exception>
#include <memory>

#include "KvStdWebSocketServer.h"
#include "kv_build_settings.h"
#include "kvbase/kv_ipc.h"

// A test build names a library that is not there to show the start without it.
#ifndef KV_WEB_CTRL_LIB
#define KV_WEB_CTRL_LIB KV_PATH_CTRL_LIB
#endif

namespace {
constexpr int WS_SERVICE_PORT = 8672;
constexpr int kServerFailed = static_cast<int>(0xE0600012u);
} // namespace

int main()
{
    KvCommonLibInit();
    // The mutex marks the service as present for the manager; whether it
    // existed already does not matter (a second instance fails on the port).
    char mutexName[4096];
    std::snprintf(mutexName, sizeof(mutexName), "%sWebSocket%d", "Tolven", WS_SERVICE_PORT);
    uint32_t created = 0;
    BlkMutexTag *mutex = nullptr;
    KvMutexCreate2(0, mutexName, &created, &mutex);

    int status = 0;
    std::unique_ptr<KvStdWebSocketsServer> server;
    if (KvStdWebSocketsServer::Init(KV_WEB_CTRL_LIB)) {
        try {
            server.reset(new KvStdWebSocketsServer(WS_SERVICE_PORT, "", ""));
        } catch (const std::exception &) {
            status = kServerFailed;
        }
        if (server) {
            try {
                server->run();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "%s\n", e.what());
            }
        }
    }
    KvStdWebSocketsServer::Relase();
    server.reset();
    if (mutex)
        KvMutexDestroy(mutex);
    KvCommonLibRelease();
    return status;
}
