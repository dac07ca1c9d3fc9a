// Reference for the WebSocket load case: a plain echo server on the same
// libwebsockets, answering each whole text message with itself, optionally
// after the same pause per message as the service. Loopback only.
// Usage: web_echo_server <port> <pause ms>
#include <libwebsockets.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

int g_pauseMs = 0;

// libwebsockets allocates this as raw zeroed memory and runs no constructors, so the strings are
// held by pointer, created on ESTABLISHED and deleted on CLOSED.
struct Connection {
    std::string *in;
    std::string *out;
};

int Callback(lws *wsi, lws_callback_reasons reason, void *user, void *data, size_t length)
{
    auto *c = static_cast<Connection *>(user);
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
        c->in = new std::string;
        c->out = new std::string;
        break;
    case LWS_CALLBACK_RECEIVE:
        // A message can arrive in several pieces; they collect here until the final one.
        c->in->append(static_cast<const char *>(data), length);
        if (lws_is_final_fragment(wsi)) {
            // The sleep blocks the only service loop, so all connections wait together: a 50 ms
            // pause allows at most 20 answers per second, however many clients there are.
            if (g_pauseMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(g_pauseMs));
            // lws_write puts the frame header into the LWS_PRE bytes before the payload, so they
            // must belong to the buffer.
            c->out->assign(LWS_PRE, '\0');
            c->out->append(*c->in);
            c->in->clear();
            lws_callback_on_writable(wsi);
        }
        break;
    case LWS_CALLBACK_SERVER_WRITEABLE:
        if (c->out->size() > LWS_PRE) {
            const size_t n = c->out->size() - LWS_PRE;
            if (lws_write(wsi, reinterpret_cast<unsigned char *>(&(*c->out)[LWS_PRE]), n, LWS_WRITE_TEXT) <
                int(n))
                return -1;
            // Clearing keeps a later writable callback from sending the same answer again.
            c->out->clear();
        }
        break;
    case LWS_CALLBACK_CLOSED:
        delete c->in;
        delete c->out;
        c->in = c->out = nullptr;
        break;
    default:
        break;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    g_pauseMs = std::atoi(argv[2]);
    lws_set_log_level(LLL_ERR, nullptr);
    // A client that names no subprotocol, like the benchmark's, gets the first entry; the null
    // entry ends the list.
    static const lws_protocols protocols[] = {{"echo", Callback, sizeof(Connection), 65536, 0, nullptr, 0},
                                              {nullptr, nullptr, 0, 0, 0, nullptr, 0}};
    lws_context_creation_info info = {};
    info.port = std::atoi(argv[1]);
    info.iface = "127.0.0.1";
    info.protocols = protocols;
    info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
    lws_context *context = lws_create_context(&info);
    if (context == nullptr)
        return 1;
    while (lws_service(context, 0) >= 0) {
    }
    lws_context_destroy(context);
    return 0;
}
