#include "WebSocketServer.h"

#include <libwebsockets.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "ClientFrameCheck.h"
#include "KvWebOrigin.h"
#include "KvWebPeer.h"
#include "kv_build_settings.h"
#include "kvbase/kv_common.h"

namespace {

constexpr std::chrono::seconds kIdleAtCap(KV_WEB_IDLE_AT_CAP_SECONDS);
constexpr std::chrono::seconds kIdleClose(KV_WEB_IDLE_CLOSE_SECONDS);

void Wipe(std::string &text)
{
    if (!text.empty())
        KvMemSafeClear(&text[0], static_cast<uint32_t>(text.size()));
}

// Requests the client sent that the service has not read yet, while it still
// reads them: such a connection is not idle, however long ago its last one
// was served. One that stopped being read (its answers are not read) is.
bool RequestsWaiting(const WebSocketServer::Connection *conn)
{
    int waiting = 0;
    return conn->queue.size() < WebSocketServer::kMaxQueuedMessages &&
           ioctl(lws_get_socket_fd(conn->wsi), FIONREAD, &waiting) == 0 && waiting > 0;
}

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

// The close reason sent to another account's program.
const char kOtherAccount[] = "This service serves only programs of the account it runs as.";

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
    info.pt_serv_buf_size = kServiceBufferSize;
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

WebSocketServer::Connection::~Connection()
{
    for (std::string &text : queue)
        Wipe(text);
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
    // answers ask for their writable callback when they are queued, and the
    // idle limits are timers of their connections.
    (void)timeoutMs;
    if (lws_service(m_context, 0) < 0)
        throw std::runtime_error("Error polling for socket activity.");
    CloseUnmasked();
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
        // The text after the head room libwebsockets writes the frame header into.
        conn->queue.emplace_back(LWS_PRE + length, '\0');
    } catch (const std::bad_alloc &) {
        onErrorWrapper(wsi, "send ret data failed");
        return;
    }
    std::memcpy(&conn->queue.back()[LWS_PRE], data, length);
    // A client that does not read its answers stops being read.
    if (conn->queue.size() >= kMaxQueuedMessages)
        lws_rx_flow_control(wsi, 0);
    lws_callback_on_writable(wsi);
}

void WebSocketServer::CloseLater(Connection *conn, int closeStatus, const char *closeReason)
{
    if (!conn->failed) {
        conn->closeStatus = closeStatus;
        conn->closeReason = closeReason;
    }
    conn->failed = true;
    for (std::string &text : conn->queue)
        Wipe(text);
    conn->queue.clear();
    // The connection closes at its next callback.
    lws_callback_on_writable(conn->wsi);
}

void WebSocketServer::CloseWithReason(lws *wsi, const Connection *conn)
{
    const char *reason = conn->closeReason ? conn->closeReason : "";
    lws_close_reason(wsi, static_cast<lws_close_status>(conn->closeStatus),
                     reinterpret_cast<unsigned char *>(const_cast<char *>(reason)), std::strlen(reason));
}

void WebSocketServer::onErrorWrapper(lws *wsi, const std::string &message)
{
    onError(wsi, message);
    auto *session = static_cast<SessionData *>(lws_wsi_user(wsi));
    if (session && session->conn)
        CloseLater(session->conn, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION);
    else
        lws_callback_on_writable(wsi);
}

void WebSocketServer::Touch(Connection *conn)
{
    conn->lastActive = std::chrono::steady_clock::now();
    lws_set_timer_usecs(conn->wsi, std::chrono::duration_cast<std::chrono::microseconds>(kIdleClose).count());
}

std::size_t WebSocketServer::Admitted() const
{
    return static_cast<std::size_t>(
        std::count_if(m_open.begin(), m_open.end(), [](const Connection *c) { return !c->failed; }));
}

bool WebSocketServer::MakeRoom()
{
    const auto now = std::chrono::steady_clock::now();
    Connection *idlest = nullptr;
    for (Connection *c : m_open) {
        if (c->failed || RequestsWaiting(c))
            continue;
        if (!idlest || c->lastActive < idlest->lastActive)
            idlest = c;
    }
    if (!idlest || now - idlest->lastActive < kIdleAtCap)
        return false;
    CloseLater(idlest, LWS_CLOSE_STATUS_GOINGAWAY);
    return true;
}

void WebSocketServer::CloseUnmasked()
{
    for (Connection *c : m_open) {
        if (!c->failed && kvweb::UnmaskedFrameSeen(lws_get_socket_fd(c->wsi)))
            CloseLater(c, LWS_CLOSE_STATUS_PROTOCOL_ERR);
    }
}

int WebSocketServer::HandleReceive(lws *wsi, Connection *conn, char *in, std::size_t len)
{
    if (kvweb::UnmaskedFrameSeen(lws_get_socket_fd(wsi))) {
        KvMemSafeClear(in, static_cast<uint32_t>(len));
        lws_close_reason(wsi, LWS_CLOSE_STATUS_PROTOCOL_ERR, nullptr, 0);
        return -1;
    }
    if (lws_frame_is_binary(wsi)) {
        KvMemSafeClear(in, static_cast<uint32_t>(len));
        lws_close_reason(wsi, LWS_CLOSE_STATUS_UNACCEPTABLE_OPCODE, nullptr, 0);
        return -1;
    }
    Touch(conn);
    std::size_t length = 0;
    switch (conn->message.Add(in, len, lws_is_first_fragment(wsi) != 0,
                              lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0,
                              &length)) {
    case kvweb::MessageJoiner::Step::NoMemory:
        lws_close_reason(wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION, nullptr, 0);
        return -1;
    case kvweb::MessageJoiner::Step::Partial:
        return 0;
    case kvweb::MessageJoiner::Step::Complete:
        break;
    }
    onMessage(wsi, conn->message.Data(), length);
    conn->message.Drop();
    if (!conn->failed)
        return 0;
    CloseWithReason(wsi, conn);
    return -1;
}

int WebSocketServer::HandleWritable(lws *wsi, Connection *conn)
{
    if (conn->failed) {
        CloseWithReason(wsi, conn);
        return -1;
    }
    if (conn->queue.empty())
        return 0;
    // One message per writable callback, written from behind its head room.
    std::string &frame = conn->queue.front();
    const std::size_t length = frame.size() - LWS_PRE;
    int written = lws_write(wsi, reinterpret_cast<unsigned char *>(&frame[LWS_PRE]), length, LWS_WRITE_TEXT);
    Wipe(frame);
    conn->queue.pop_front();
    if (written < static_cast<int>(length)) {
        onError(wsi, "Error writing to socket");
        CloseLater(conn, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION);
        lws_close_reason(wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION, nullptr, 0);
        return -1;
    }
    Touch(conn);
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
    case LWS_CALLBACK_FILTER_NETWORK_CONNECTION:
        // A connection just accepted: its bytes are followed from the first;
        // one that cannot be followed is not served.
        return kvweb::FollowConnection(static_cast<int>(reinterpret_cast<intptr_t>(in))) ? 0 : -1;
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
        // The service acts with its account's rights: another account's
        // program is let through the handshake only to be told so (the close
        // at its establishment), and never counts against the cap.
        if (!kvweb::PeerIsOwnAccount(lws_get_socket_fd(wsi)))
            return 0;
        std::string host, origin;
        bool hasHost = HeaderText(wsi, WSI_TOKEN_HOST, host);
        bool hasOrigin = lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN) > 0;
        if (hasOrigin && !HeaderText(wsi, WSI_TOKEN_ORIGIN, origin))
            return -1;
        if (!hasHost || !kvweb::RequestAllowed(host, hasOrigin, origin, static_cast<unsigned>(server->m_port),
                                               KV_WEB_ALLOWED_ORIGINS)) {
            return -1;
        }
        // The cap bounds resources; an idle connection must not hold a page out.
        if (server->Admitted() >= static_cast<std::size_t>(kMaxConnections) && !server->MakeRoom())
            return -1;
        return 0;
    }
    case LWS_CALLBACK_ESTABLISHED: {
        if (!session)
            return -1;
        session->conn = new (std::nothrow) Connection(wsi);
        if (!session->conn)
            return -1;
        try {
            server->m_open.push_back(session->conn);
        } catch (const std::bad_alloc &) {
            delete session->conn;
            session->conn = nullptr;
            return -1;
        }
        session->conn->created = std::time(nullptr);
        kvweb::ConnectionEstablished(lws_get_socket_fd(wsi));
        if (!kvweb::PeerIsOwnAccount(lws_get_socket_fd(wsi))) {
            server->CloseLater(session->conn, LWS_CLOSE_STATUS_POLICY_VIOLATION, kOtherAccount);
            return 0;
        }
        server->Touch(session->conn);
        server->onConnect(wsi);
        return 0;
    }
    case LWS_CALLBACK_CLOSED:
        if (lws_get_socket_fd(wsi) >= 0)
            kvweb::ForgetConnection(lws_get_socket_fd(wsi));
        if (session && session->conn) {
            server->onDisconnect(wsi);
            auto &open = server->m_open;
            open.erase(std::remove(open.begin(), open.end(), session->conn), open.end());
            delete session->conn;
            session->conn = nullptr;
        }
        return 0;
    case LWS_CALLBACK_CLOSED_HTTP:
    case LWS_CALLBACK_WSI_DESTROY:
        if (lws_get_socket_fd(wsi) >= 0)
            kvweb::ForgetConnection(lws_get_socket_fd(wsi));
        return 0;
    case LWS_CALLBACK_RECEIVE:
        if (!session || !session->conn || session->conn->failed) {
            if (in)
                KvMemSafeClear(in, static_cast<uint32_t>(len));
            if (session && session->conn)
                CloseWithReason(wsi, session->conn);
            return -1;
        }
        return server->HandleReceive(wsi, session->conn, static_cast<char *>(in), len);
    case LWS_CALLBACK_SERVER_WRITEABLE:
        if (!session || !session->conn)
            return -1;
        return server->HandleWritable(wsi, session->conn);
    case LWS_CALLBACK_TIMER:
        // Idle for the longer limit (activity moves the timer on).
        if (session && session->conn && !session->conn->failed) {
            if (RequestsWaiting(session->conn))
                server->Touch(session->conn);
            else
                server->CloseLater(session->conn, LWS_CLOSE_STATUS_GOINGAWAY);
        }
        return 0;
    case LWS_CALLBACK_HTTP:
        // Only WebSocket upgrades are served here.
        if (lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr))
            return -1;
        return lws_http_transaction_completed(wsi) ? -1 : 0;
    default:
        return 0;
    }
}
