// A WebSocket server over libwebsockets: loopback listeners, the Host/Origin
// check of the handshake, messages joined from their fragments up to a bound,
// and a bounded queue of outgoing text messages per connection.
#ifndef KV_WEB_SOCKET_SERVER_H
#define KV_WEB_SOCKET_SERVER_H

#include <cstddef>
#include <ctime>
#include <deque>
#include <string>

struct lws;
struct lws_context;

class WebSocketServer {
public:
    // Messages of this many bytes or more are over-long: their bytes are not
    // kept, only counted.
    static constexpr std::size_t kMessageCapacity = 10240;
    static constexpr int kMaxConnections = 32;
    static constexpr std::size_t kMaxQueuedMessages = 8;

    // One open connection; kept in libwebsockets' per-connection data, so a
    // reused descriptor never finds another connection's record.
    struct Connection {
        std::deque<std::string> queue; // answers, oldest first
        std::time_t created = 0;
        std::string message; // the message being joined from its fragments
        std::size_t messageLength = 0;
        bool failed = false; // the record is gone: close at the next chance
    };

    // Listens on 127.0.0.1 and [::1] at port; throws std::runtime_error
    // ("libwebsocket init failed") when the context or a listener fails.
    WebSocketServer(int port, const std::string &certPath, const std::string &keyPath);
    virtual ~WebSocketServer();
    WebSocketServer(const WebSocketServer &) = delete;
    WebSocketServer &operator=(const WebSocketServer &) = delete;

    // Services the context for ever; throws on a failure of the service call.
    void run();
    void wait(int timeoutMs);
    // Queues a copy of the text for the connection; a missing text fails the
    // connection (its record is dropped and it is closed).
    void send(lws *wsi, const char *data, std::size_t length);

    virtual void onConnect(lws *wsi) = 0;
    // data holds min(length, kMessageCapacity) bytes of the whole message.
    virtual void onMessage(lws *wsi, const char *data, std::size_t length) = 0;
    virtual void onDisconnect(lws *wsi) = 0;
    virtual void onError(lws *wsi, const std::string &message) = 0;

    static int Callback(lws *wsi, int reason, void *user, void *in, std::size_t len);

private:
    int HandleReceive(lws *wsi, Connection *conn, const char *in, std::size_t len);
    int HandleWritable(lws *wsi, Connection *conn);
    void onErrorWrapper(lws *wsi, const std::string &message);

    int m_port;
    std::string m_keyPath;
    std::string m_certPath;
    lws_context *m_context = nullptr;
    int m_connections = 0;
};

#endif
