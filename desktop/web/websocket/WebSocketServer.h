// A WebSocket server over libwebsockets: loopback listeners, the Host/Origin
// check of the handshake, messages joined from their fragments up to a bound,
// a bounded queue of outgoing text messages per connection, and idle limits
// that keep the connection cap from locking pages out. Every buffer that held
// a message or an answer is wiped before it is dropped.
#ifndef KV_WEB_SOCKET_SERVER_H
#define KV_WEB_SOCKET_SERVER_H

#include <chrono>
#include <cstddef>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "MessageJoiner.h"

struct lws;
struct lws_context;

class WebSocketServer {
public:
    // Messages of this many bytes or more are over-long: their bytes are not
    // kept, only counted.
    static constexpr std::size_t kMessageCapacity = kvweb::MessageJoiner::kCapacity;
    // libwebsockets' per-thread service buffer, the largest piece of a
    // message it hands over at once.
    static constexpr std::size_t kServiceBufferSize = 0x100000;
    static constexpr int kMaxConnections = 32;
    static constexpr std::size_t kMaxQueuedMessages = 8;

    // One open connection; kept in libwebsockets' per-connection data, so a
    // reused descriptor never finds another connection's record.
    struct Connection {
        explicit Connection(lws *w) : wsi(w) {}
        ~Connection();
        Connection(const Connection &) = delete;
        Connection &operator=(const Connection &) = delete;

        lws *wsi;
        // Answers, oldest first, each with the head room libwebsockets
        // writes the frame header into.
        std::deque<std::string> queue;
        std::time_t created = 0;
        // A request or its answer last passed: the idle limits count from here.
        std::chrono::steady_clock::time_point lastActive;
        // The message being joined from its fragments.
        kvweb::MessageJoiner message;
        bool failed = false;               // the record is gone: close at the next chance
        int closeStatus = 1011;            // sent when a failed connection closes
        const char *closeReason = nullptr; // and its text, a constant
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
    int HandleReceive(lws *wsi, Connection *conn, char *in, std::size_t len);
    int HandleWritable(lws *wsi, Connection *conn);
    void onErrorWrapper(lws *wsi, const std::string &message);
    // Drops the connection's record and closes it with the status (and the
    // reason, a constant text) at its next writable callback.
    void CloseLater(Connection *conn, int closeStatus, const char *closeReason = nullptr);
    // Sends a failed connection's close status and reason as it closes.
    static void CloseWithReason(lws *wsi, const Connection *conn);
    void Touch(Connection *conn);
    // At the cap: makes room by closing the longest-idle connection when it
    // has been idle for the limit; false when none has.
    bool MakeRoom();
    std::size_t Admitted() const;
    // Connections that sent an unmasked control frame (which never reaches
    // the callback as a message) are closed.
    void CloseUnmasked();

    int m_port;
    std::string m_keyPath;
    std::string m_certPath;
    lws_context *m_context = nullptr;
    std::vector<Connection *> m_open; // every established connection
};

#endif
