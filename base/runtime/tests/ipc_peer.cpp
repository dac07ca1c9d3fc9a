// Peer process for the cross-process tests: reads one command per line from
// stdin, runs it and answers one line "<result in hex> [value]" on stdout.
// Record locks never conflict inside one process, so every cross-process
// behaviour is shown against this program.
#include "kvbase.h"
#include "runtime/comm_channel.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

BlkMutexTag *g_mutex = nullptr;
BlkEventTag *g_event = nullptr;
BlkShareMemTag *g_mem = nullptr;
void *g_channel = nullptr;
// The step of an exchange at which the server stops itself, once (-1: none).
std::atomic<int> g_stopAt{-1};

void StopAtStep(kv::ChannelStep step)
{
    int at = static_cast<int>(step);
    if (g_stopAt.compare_exchange_strong(at, -1))
        raise(SIGSTOP);
}

void Reply(KvResult r, const std::string &value = std::string())
{
    if (value.empty()) {
        printf("%08X\n", r);
    } else {
        printf("%08X %s\n", r, value.c_str());
    }
    fflush(stdout);
}

uint32_t Number(const char *text) { return static_cast<uint32_t>(strtoul(text, nullptr, 0)); }

BlkCommInitParamTag ChannelParam(const std::string &name, uint32_t dataSize)
{
    BlkCommInitParamTag param;
    memset(&param, 0, sizeof(param));
    param.type = 1;
    snprintf(param.shm.name, sizeof(param.shm.name), "%s", name.c_str());
    param.shm.dataSize = dataSize;
    return param;
}

// True when stdin holds a line "exit" (or is closed).
bool ExitRequested()
{
    struct pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    char line[64];
    return fgets(line, sizeof(line), stdin) == nullptr || strncmp(line, "exit", 4) == 0;
}

// Serves echo answers until told to exit: a request starting with "slow" is
// answered after 500 ms; one starting with "hold" is never answered, and its
// taking is told on stdout ("00000000 took").
void Serve(void *channel)
{
    std::vector<uint8_t> buffer(1 << 16);
    while (!ExitRequested()) {
        uint32_t size = static_cast<uint32_t>(buffer.size());
        if (KvCommListen(channel, buffer.data(), &size) != KV_OK)
            continue;
        if (size >= 4 && memcmp(buffer.data(), "hold", 4) == 0) {
            Reply(KV_OK, "took");
            continue;
        }
        if (size >= 4 && memcmp(buffer.data(), "slow", 4) == 0)
            KvOsSleep(500);
        BlkCommNotifyDataTag answer = {3, buffer.data(), size};
        KvCommNotify(channel, &answer);
    }
    KvCommDisconnect(channel);
}

// `count` exchanges of `length`-byte requests that differ per process and
// round; answers the number of wrong echoes.
void CommitLoop(uint32_t count, uint32_t length)
{
    std::vector<uint8_t> request(length), response(length);
    uint32_t wrong = 0;
    KvResult first = KV_OK;
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t j = 0; j < length; ++j)
            request[j] = static_cast<uint8_t>(getpid() * 7 + i * 13 + j);
        KvResult r = KvCommCommit(g_channel, request.data(), length, response.data(), length);
        if (r != KV_OK && first == KV_OK)
            first = r;
        if (r != KV_OK || response != request)
            ++wrong;
    }
    Reply(first, std::to_string(wrong));
}

// Runs one command; false ends the program.
bool Run(const std::string &line)
{
    // The command word, its first argument and the rest of the line (names
    // may hold blanks, so a name is always the rest of the line).
    char cmd[32] = {0}, arg1[512] = {0};
    int n = sscanf(line.c_str(), "%31s %511s", cmd, arg1);
    if (n < 1)
        return true;
    std::string c = cmd;
    size_t space = line.find(' ');
    std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    size_t space2 = rest.find(' ');
    std::string rest2 = space2 == std::string::npos ? std::string() : rest.substr(space2 + 1);
    uint32_t created = 0;
    if (c == "exit")
        return false;
    if (c == "init") {
        Reply(KvCommonLibInit());
    } else if (c == "release") {
        Reply(KvCommonLibRelease());
    } else if (c == "mcreate") {
        KvResult r = KvMutexCreateEx(rest.c_str(), &created, &g_mutex);
        Reply(r, std::to_string(created));
    } else if (c == "mopen") {
        Reply(KvMutexOpen(rest.c_str(), &g_mutex));
    } else if (c == "mwait") {
        Reply(KvMutexWait(g_mutex, Number(arg1)));
    } else if (c == "mrelease") {
        Reply(KvMutexRelease(g_mutex));
    } else if (c == "mdestroy") {
        KvResult r = KvMutexDestroy(g_mutex);
        if (r == KV_OK)
            g_mutex = nullptr;
        Reply(r);
    } else if (c == "ecreate") {
        KvResult r = KvEventCreateEx(rest.c_str(), &created, &g_event);
        Reply(r, std::to_string(created));
    } else if (c == "eopen") {
        Reply(KvEventOpen(rest.c_str(), &g_event));
    } else if (c == "eset") {
        Reply(KvEventSet(g_event));
    } else if (c == "ewait") {
        Reply(KvEventWait(g_event, Number(arg1)));
    } else if (c == "eclose") {
        KvResult r = KvEventClose(g_event);
        if (r == KV_OK)
            g_event = nullptr;
        Reply(r);
    } else if (c == "sopen") {
        // sopen <size> <name>
        Reply(KvShareMemOpen(rest2.c_str(), Number(arg1), &g_mem));
    } else if (c == "swrite") { // swrite <offset> <text>
        Reply(KvShareMemWrite(g_mem, Number(arg1), rest2.data(), static_cast<uint32_t>(rest2.size())));
    } else if (c == "sread") { // sread <offset> <length>
        uint32_t length = Number(rest2.c_str());
        std::string text(length, '\0');
        KvResult r = KvShareMemRead(g_mem, Number(arg1), &text[0], length);
        Reply(r, text.c_str());
    } else if (c == "ssize") {
        uint32_t size = 0;
        KvResult r = KvShareMemGetSize(g_mem, &size);
        Reply(r, std::to_string(size));
    } else if (c == "slock") {
        Reply(KvShareMemLockTimeout(g_mem, Number(arg1)));
    } else if (c == "sunlock") {
        Reply(KvShareMemUnlock(g_mem));
    } else if (c == "sclose") {
        KvResult r = KvShareMemClose(g_mem);
        if (r == KV_OK)
            g_mem = nullptr;
        Reply(r);
    } else if (c == "cserve") { // cserve <data size> <name>: serves until "exit"
        BlkCommInitParamTag param = ChannelParam(rest2, Number(arg1));
        KvResult r = KvCommConnectAsServer(&param, &g_channel);
        Reply(r);
        if (r == KV_OK) {
            Serve(g_channel);
            return false;
        }
    } else if (c == "cservestop") { // cservestop <step> <name>: serves, stopping itself at the step
        g_stopAt = static_cast<int>(Number(arg1));
        kv::SetChannelStepHook(StopAtStep);
        BlkCommInitParamTag param = ChannelParam(rest2, 4096);
        KvResult r = KvCommConnectAsServer(&param, &g_channel);
        Reply(r);
        if (r == KV_OK) {
            Serve(g_channel);
            return false;
        }
    } else if (c == "cconnect") { // cconnect <timeout> <name>
        BlkCommInitParamTag param = ChannelParam(rest2, 0);
        Reply(KvCommConnect(&param, Number(arg1), &g_channel));
    } else if (c == "ccommit") { // ccommit <text>: answers the response text
        std::vector<char> response(4097, '\0');
        KvResult r =
            KvCommCommit(g_channel, rest.data(), static_cast<uint32_t>(rest.size()), response.data(), 4096);
        Reply(r, response.data());
    } else if (c == "cloop") { // cloop <count> <length>
        CommitLoop(Number(arg1), Number(rest2.c_str()));
    } else if (c == "cdisconnect") {
        Reply(KvCommDisconnect(g_channel));
    } else {
        Reply(KV_ERR_PARAM, "unknown-command");
    }
    return true;
}

} // namespace

int main()
{
    KvCommonLibInit();
    char buffer[2048];
    while (fgets(buffer, sizeof(buffer), stdin) != nullptr) {
        std::string line = buffer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (!Run(line))
            break;
    }
    KvCommonLibRelease();
    return 0;
}
