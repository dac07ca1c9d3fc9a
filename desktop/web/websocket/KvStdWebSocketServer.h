// The WebSocket service: every text message is one request of the control
// library's JSON method service, answered on the same connection.
#ifndef KV_STD_WEB_SOCKET_SERVER_H
#define KV_STD_WEB_SOCKET_SERVER_H

#include <cstdint>
#include <vector>

#include "WebSocketServer.h"

class KvStdWebSocketsServer : public WebSocketServer {
public:
    using PFN_DataStreamIn = uint32_t (*)(const char *, uint32_t, uint32_t *);
    using PFN_DataStreamOut = uint32_t (*)(char *, uint32_t);

    using WebSocketServer::WebSocketServer;

    // Loads the control library (lazy binding) and resolves its two entry
    // points; true when both resolve or the library was loaded already.
    static bool Init(const char *libraryPath);
    static bool Relase();
    // Binds the two entry points (Init does it with the library's); true
    // when both are given.
    static bool Bind(PFN_DataStreamIn in, PFN_DataStreamOut out);

    // The answer to a whole message of `length` bytes whose first
    // min(length, kMessageCapacity) are at data, with its terminating zero;
    // empty when there is none (a failed or empty answer, or no memory).
    static std::vector<char> Answer(const char *data, std::size_t length);

    void onConnect(lws *wsi) override;
    void onMessage(lws *wsi, const char *data, std::size_t length) override;
    void onDisconnect(lws *wsi) override;
    void onError(lws *wsi, const std::string &message) override;

private:
    static void *s_hInst;
    static PFN_DataStreamIn s_funDataStreamIn;
    static PFN_DataStreamOut s_funDataStreamOut;
};

#endif
