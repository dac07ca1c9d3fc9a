// Peer process for the cross-process tests: reads one command per line from
// stdin, runs it and answers one line "<result in hex> [value]" on stdout.
// Record locks never conflict inside one process, so every cross-process
// behaviour is shown against this program.
#include "kvbase.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

BlkMutexTag* g_mutex = nullptr;
BlkEventTag* g_event = nullptr;
BlkShareMemTag* g_mem = nullptr;

void Reply(KvResult r, const std::string& value = std::string()) {
    if (value.empty()) {
        printf("%08X\n", r);
    } else {
        printf("%08X %s\n", r, value.c_str());
    }
    fflush(stdout);
}

uint32_t Number(const char* text) { return static_cast<uint32_t>(strtoul(text, nullptr, 0)); }

// Runs one command; false ends the program.
bool Run(const std::string& line) {
    // The command word, its first argument and the rest of the line (names
    // may hold blanks, so a name is always the rest of the line).
    char cmd[32] = {0}, arg1[512] = {0};
    int n = sscanf(line.c_str(), "%31s %511s", cmd, arg1);
    if (n < 1) return true;
    std::string c = cmd;
    size_t space = line.find(' ');
    std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    size_t space2 = rest.find(' ');
    std::string rest2 = space2 == std::string::npos ? std::string() : rest.substr(space2 + 1);
    uint32_t created = 0;
    if (c == "exit") return false;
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
        if (r == KV_OK) g_mutex = nullptr;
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
        if (r == KV_OK) g_event = nullptr;
        Reply(r);
    } else if (c == "sopen") {
        // sopen <size> <name>
        Reply(KvShareMemOpen(rest2.c_str(), Number(arg1), &g_mem));
    } else if (c == "swrite") {  // swrite <offset> <text>
        Reply(KvShareMemWrite(g_mem, Number(arg1), rest2.data(), static_cast<uint32_t>(rest2.size())));
    } else if (c == "sread") {  // sread <offset> <length>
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
        if (r == KV_OK) g_mem = nullptr;
        Reply(r);
    } else {
        Reply(KV_ERR_PARAM, "unknown-command");
    }
    return true;
}

}  // namespace

int main() {
    KvCommonLibInit();
    char buffer[2048];
    while (fgets(buffer, sizeof(buffer), stdin) != nullptr) {
        std::string line = buffer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!Run(line)) break;
    }
    KvCommonLibRelease();
    return 0;
}
