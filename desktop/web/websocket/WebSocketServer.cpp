#include "WebSocketServer.h"

#include <libwebsockets.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "KvWebOrigin.h"
#include "kv_build_settings.h"

namespace {

// What libwebsockets keeps per connection: our record, made when the
// connection is established and freed when it closes.
struct SessionData {
    WebSocketServer::Connection *conn;
};

int CallbackMain(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len)
{
    return WebSocketServer::Callback(wsi, static_cast<int>(reason), user, in, len);
}

const lws_protocols kProtocols[] = {
    {"/", CallbackMain, sizeof(SessionData), 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// Handshake headers beyond this are refused by libwebsockets.
constexpr unsigned short kMaxHeaderBytes = 8192;

// A header's text, or false when it is absent or too long to be one we serve.
bool HeaderText(lws *wsi, lws_token_indexes token, std::string &out)
{
    int length = lws_hdr_total_length(wsi, token);
    if (length <= 0)
        return false;
    if (length >= kMaxHeaderBytes)
        return false;
    out.assign(static_cast<std::size_t>(length) + 1, '\0');
    int copied = lws_hdr_copy(wsi, &out[0], length + 1, token);
    if (copied < 0)
        return false;
    out.resize(static_cast<std::size_t>(copied));
    return true;
}

} // namespace

WebSocketServer::WebSocketServer(int port, const std::string &certPath, const std::string &keyPath)
    : m_port(port), m_keyPath(keyPath), m_certPath(certPath)
{
    // Errors and warnings only: the parser and debug levels print requests.
    lws_set_log_level(LLL_ERR | LLL_WARN, lwsl_emit_syslog);

    lws_context_creation_info info;
    std::memset(&info, 0, sizeof(info));
    info.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS | LWS_SERVER_OPTION_VALIDATE_UTF8;
    bool tls = !certPath.empty() && !keyPath.empty();
    if (tls)
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.gid = -1;
    info.uid = -1;
    info.user = this;
    info.ka_time = 60;
    info.ka_probes = 10;
    info.ka_interval = 10;
    info.pt_serv_buf_size = 0x100000;
    info.max_http_header_data = kMaxHeaderBytes;
    info.port = CONTEXT_PORT_NO_LISTEN;
    m_context = lws_create_context(&info);
    if (!m_context)
        throw std::runtime_error("libwebsocket init failed");

    // One listener per loopback address; nothing listens on other interfaces.
    static const char *const kInterfaces[][2] = {{"ipv4", "127.0.0.1"}, {"ipv6", "::1"}};
    for (const auto &iface : kInterfaces) {
        lws_context_creation_info vh;
        std::memset(&vh, 0, sizeof(vh));
        vh.vhost_name = iface[0];
        vh.iface = iface[1];
        vh.port = port;
        vh.protocols = kProtocols;
        vh.options = info.options;
        if (iface[1][0] == ':') {
            vh.options |= LWS_SERVER_OPTION_IPV6_V6ONLY_MODIFY | LWS_SERVER_OPTION_IPV6_V6ONLY_VALUE;
        } else {
            vh.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
        }
        vh.ka_time = info.ka_time;
        vh.ka_probes = info.ka_probes;
        vh.ka_interval = info.ka_interval;
        if (tls) {
            vh.ssl_cert_filepath = m_certPath.c_str();
            vh.ssl_private_key_filepath = m_keyPath.c_str();
        }
        if (!lws_create_vhost(m_context, &vh)) {
            lws_context_destroy(m_context);
            m_context = nullptr;
            throw std::runtime_error("libwebsocket init failed");
        }
    }
}

WebSocketServer::~WebSocketServer()
{
    if (m_context)
        lws_context_destroy(m_context);
}

void WebSocketServer::run()
{
    for (;;)
        wait(100);
}

void WebSocketServer::wait(int timeoutMs)
{
    // libwebsockets 4 waits for its own next event whatever the time-out says;
    // answers ask for their writable callback when they are queued.
    (void)timeoutMs;
    if (lws_service(m_context, 0) < 0)
        throw std::runtime_error("Error polling for socket activity.");
}

void WebSocketServer::send(lws *wsi, const char *data, std::size_t length)
{
    auto *session = static_cast<SessionData *>(lws_wsi_user(wsi));
    Connection *conn = session ? session->conn : nullptr;
    if (!conn || conn->failed)
        return;
    if (!data) {
        onErrorWrapper(wsi, "send ret data failed");
        return;
    }
    try {
        conn->queue.emplace_back(data, length);
    } catch (const std::bad_alloc &) {
        onErrorWrapper(wsi, "send ret data failed");
        return;
    }
    // A client that does not read its answers stops being read.
    if (conn->queue.size() >= kMaxQueuedMessages)
        lws_rx_flow_control(wsi, 0);
    lws_callback_on_writable(wsi);
}

void WebSocketServer::onErrorWrapper(lws *wsi, const std::string &message)
{
    onError(wsi, message);
    auto *session = static_cast<SessionData *>(lws_wsi_user(wsi));
    if (session && session->conn) {
        session->conn->failed = true;
        session->conn->queue.clear();
    }
    // The connection closes at its next callback.
    lws_callback_on_writable(wsi);
}

int WebSocketServer::HandleReceive(lws *wsi, Connection *conn, const char *in, std::size_t len)
{
    if (lws_frame_is_binary(wsi)) {
        lws_close_reason(wsi, LWS_CLOSE_STATUS_UNACCEPTABLE_OPCODE, nullptr, 0);
        return -1;
    }
    if (lws_is_first_fragment(wsi)) {
        conn->message.clear();
        conn->messageLength = 0;
    }
    // Keep at most the capacity; the rest of an over-long message is only counted.
    std::size_t room = kMessageCapacity - conn->message.size();
    conn->message.append(in, len < room ? len : room);
    conn->messageLength += len;
    if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0)
        return 0;
    std::string message;
    message.swap(conn->message);
    std::size_t length = conn->messageLength;
    conn->messageLength = 0;
    onMessage(wsi, message.data(), length);
    if (!conn->failed)
        return 0;
    lws_close_reason(wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION, nullptr, 0);
    return -1;
}

int WebSocketServer::HandleWritable(lws *wsi, Connection *conn)
{
    if (conn->failed) {
        lws_close_reason(wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION, nullptr, 0);
        return -1;
    }
    if (conn->queue.empty())
        return 0;
    // One message per writable callback, with the head room libwebsockets needs.
    const std::string &text = conn->queue.front();
    std::string frame(LWS_PRE + text.size(), '\0');
    std::memcpy(&frame[LWS_PRE], text.data(), text.size());
    int written =
        lws_write(wsi, reinterpret_cast<unsigned char *>(&frame[LWS_PRE]), text.size(), LWS_WRITE_TEXT);
    if (written < static_cast<int>(text.size())) {
        onError(wsi, "Error writing to socket");
        conn->failed = true;
        lws_close_reason(wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION, nullptr, 0);
        return -1;
    }
    conn->queue.pop_front();
    if (conn->queue.size() + 1 == kMaxQueuedMessages)
        lws_rx_flow_control(wsi, 1);
    if (!conn->queue.empty())
        lws_callback_on_writable(wsi);
    return 0;
}

int WebSocketServer::Callback(lws *wsi, int reason, void *user, void *in, std::size_t len)
{
    if (!wsi)
        return -1;
    auto *server = static_cast<WebSocketServer *>(lws_context_user(lws_get_context(wsi)));
    if (!server)
        return 0;
    auto *session = static_cast<SessionData *>(user);
    switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
        std::string host, origin;
        bool hasHost = HeaderText(wsi, WSI_TOKEN_HOST, host);
        bool hasOrigin = lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN) > 0;
        if (hasOrigin && !HeaderText(wsi, WSI_TOKEN_ORIGIN, origin))
            return -1;
        if (!hasHost || !kvweb::RequestAllowed(host, hasOrigin, origin, static_cast<unsigned>(server->m_port),
                                               KV_WEB_ALLOWED_ORIGINS)) {
            return -1;
        }
        return server->m_connections >= kMaxConnections ? -1 : 0;
    }
    case LWS_CALLBACK_ESTABLISHED: {
        if (!session)
            return -1;
        session->conn = new (std::nothrow) Connection();
        if (!session->conn)
            return -1;
        session->conn->created = std::time(nullptr);
        ++server->m_connections;
        server->onConnect(wsi);
        return 0;
    }
    case LWS_CALLBACK_CLOSED:
        if (session && session->conn) {
            server->onDisconnect(wsi);
            delete session->conn;
            session->conn = nullptr;
            --server->m_connections;
        }
        return 0;
    case LWS_CALLBACK_RECEIVE:
        if (!session || !session->conn || session->conn->failed)
            return -1;
        return server->HandleReceive(wsi, session->conn, static_cast<const char *>(in), len);
    case LWS_CALLBACK_SERVER_WRITEABLE:
        if (!session || !session->conn)
            return -1;
        return server->HandleWritable(wsi, session->conn);
    case LWS_CALLBACK_HTTP:
        // Only WebSocket upgrades are served here.
        if (lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr))
            return -1;
        return lws_http_transaction_completed(wsi) ? -1 : 0;
    default:
        return 0;
    }
}
