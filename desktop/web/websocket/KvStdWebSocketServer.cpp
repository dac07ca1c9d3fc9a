#include "KvStdWebSocketServer.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "RequestSummary.h"
#include "kvbase/kv_common.h"

void *KvStdWebSocketsServer::s_hInst = nullptr;
KvStdWebSocketsServer::PFN_DataStreamIn KvStdWebSocketsServer::s_funDataStreamIn = nullptr;
KvStdWebSocketsServer::PFN_DataStreamOut KvStdWebSocketsServer::s_funDataStreamOut = nullptr;

namespace {

// Pause after every message, so one page cannot drive the token flat out.
constexpr useconds_t kMessagePauseUs = 50000;

// The answer to a message longer than libwebsockets' service buffer, which
// reached the service in several pieces: the length error, in the form of the
// method service's answers. Its TabID lies beyond what the service keeps.
const char kTooLongAnswer[] = "{\"StringResult\":\"E0600005\",\"TabID\":\"\",\"Type\":\"\"}";

// Requests carry PINs and keys: the log shows the method and the tab only.
void PrintRequest(const char *text, std::size_t length)
{
    const kvweb::RequestSummary summary = kvweb::SummariseRequest(text, length);
    if (!summary.object)
        std::printf("request: not a JSON object (%zu bytes)\n", length);
    else
        std::printf("request: %s TabID %s\n", summary.type, summary.tabId);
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
    return Bind(reinterpret_cast<PFN_DataStreamIn>(dlsym(s_hInst, "KvStdDataStreamIn")),
                reinterpret_cast<PFN_DataStreamOut>(dlsym(s_hInst, "KvStdDataStreamOut")));
}

bool KvStdWebSocketsServer::Bind(PFN_DataStreamIn in, PFN_DataStreamOut out)
{
    s_funDataStreamIn = in;
    s_funDataStreamOut = out;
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

std::vector<char> KvStdWebSocketsServer::Answer(const char *data, std::size_t length)
{
    // The request as zero-terminated text; an over-long one stays empty and is
    // answered with the service's parse failure, one that came in pieces
    // larger than libwebsockets' service buffer with the length error.
    char request[kMessageCapacity + 1] = {};
    const std::size_t kept = length < kMessageCapacity ? length : 0;
    std::copy(data, data + kept, request);
    std::vector<char> answer;
    try {
        uint32_t answerSize = 0;
        if (length > kServiceBufferSize) {
            answer.assign(kTooLongAnswer, kTooLongAnswer + sizeof(kTooLongAnswer));
        } else if (s_funDataStreamIn(request, static_cast<uint32_t>(kept), &answerSize) == 0 &&
                   answerSize > 0) {
            answer.assign(answerSize, '\0');
            s_funDataStreamOut(answer.data(), answerSize);
        }
    } catch (const std::bad_alloc &) {
        answer.clear();
    }
    // The request may carry PINs and keys.
    KvMemSafeClear(request, sizeof(request));
    return answer;
}

void KvStdWebSocketsServer::onMessage(lws *wsi, const char *data, std::size_t length)
{
    std::vector<char> answer;
    if (length != 0) {
        PrintRequest(data, length < kMessageCapacity ? length : 0);
        answer = Answer(data, length);
    }
    // The answer goes out without its terminating zero; no answer fails the
    // connection. It may carry PINs and keys.
    send(wsi, answer.empty() ? nullptr : answer.data(), answer.empty() ? 0 : answer.size() - 1);
    if (!answer.empty())
        KvMemSafeClear(answer.data(), static_cast<uint32_t>(answer.size()));
    usleep(kMessagePauseUs);
}

void KvStdWebSocketsServer::onDisconnect(lws *) {}

void KvStdWebSocketsServer::onError(lws *, const std::string &) {}
