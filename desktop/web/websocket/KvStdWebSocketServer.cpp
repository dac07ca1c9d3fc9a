#include "KvStdWebSocketServer.h"

#include <dlfcn.h>
#include <json/json.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <sstream>
#include <vector>

void *KvStdWebSocketsServer::s_hInst = nullptr;
KvStdWebSocketsServer::PFN_DataStreamIn KvStdWebSocketsServer::s_funDataStreamIn = nullptr;
KvStdWebSocketsServer::PFN_DataStreamOut KvStdWebSocketsServer::s_funDataStreamOut = nullptr;

namespace {

// Pause after every message, so one page cannot drive the token flat out.
constexpr useconds_t kMessagePauseUs = 50000;

// A member text for the log line: at most 64 printable ASCII characters.
std::string Printable(const Json::Value &value)
{
    if (!value.isString())
        return "-";
    std::string out;
    for (char c : value.asString()) {
        if (out.size() >= 64)
            break;
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out;
}

// Requests carry PINs and keys: the log shows the method and the tab only.
void PrintRequest(const char *text, std::size_t length)
{
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 32;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text, text + length, &root, &errors);
    } catch (const std::exception &) {
        parsed = false;
    }
    if (!parsed || !root.isObject()) {
        std::printf("request: not a JSON object (%zu bytes)\n", length);
    } else {
        std::printf("request: %s TabID %s\n", Printable(root.get("Type", Json::Value())).c_str(),
                    Printable(root.get("TabID", Json::Value())).c_str());
    }
    std::fflush(stdout);
}

} // namespace

bool KvStdWebSocketsServer::Init(const char *libraryPath)
{
    if (s_hInst)
        return true;
    s_hInst = dlopen(libraryPath, RTLD_LAZY);
    if (!s_hInst)
        return false;
    s_funDataStreamIn = reinterpret_cast<PFN_DataStreamIn>(dlsym(s_hInst, "KvStdDataStreamIn"));
    s_funDataStreamOut = reinterpret_cast<PFN_DataStreamOut>(dlsym(s_hInst, "KvStdDataStreamOut"));
    return s_funDataStreamIn && s_funDataStreamOut;
}

bool KvStdWebSocketsServer::Relase()
{
    if (s_hInst)
        dlclose(s_hInst);
    s_hInst = nullptr;
    s_funDataStreamIn = nullptr;
    s_funDataStreamOut = nullptr;
    return true;
}

void KvStdWebSocketsServer::onConnect(lws *)
{
    std::puts("connect!");
    std::fflush(stdout);
}

void KvStdWebSocketsServer::onMessage(lws *wsi, const char *data, std::size_t length)
{
    // The request as zero-terminated text; an over-long one stays empty and is
    // answered with the service's parse failure.
    char request[kMessageCapacity + 1] = {};
    if (length < kMessageCapacity)
        std::copy(data, data + length, request);
    std::vector<char> answer;
    if (length != 0) {
        PrintRequest(request, length < kMessageCapacity ? length : 0);
        uint32_t answerSize = 0;
        if (s_funDataStreamIn(request, static_cast<uint32_t>(length < kMessageCapacity ? length : 0),
                              &answerSize) == 0 &&
            answerSize > 0) {
            try {
                answer.assign(answerSize, '\0');
                s_funDataStreamOut(answer.data(), answerSize);
            } catch (const std::bad_alloc &) {
                answer.clear();
            }
        }
    }
    // The answer goes out without its terminating zero; no answer fails the connection.
    send(wsi, answer.empty() ? nullptr : answer.data(), answer.empty() ? 0 : answer.size() - 1);
    usleep(kMessagePauseUs);
}

void KvStdWebSocketsServer::onDisconnect(lws *) {}

void KvStdWebSocketsServer::onError(lws *, const std::string &) {}
