// Prints the base library's version and a short self-check of what it can do.
// Takes no arguments; exit status 0 when every check passed, 1 when one failed,
// 2 for an argument.
#include "kvbase.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Raised only in Report, on the main thread, and read by main after the last check to choose the
// closing line and the exit status.
int g_failures = 0;

void Report(const char *what, bool ok)
{
    std::printf("  %-28s %s\n", what, ok ? "ok" : "FAILED");
    if (!ok)
        ++g_failures;
}

// Five data bytes in a 16-byte block leave 11 to fill, so the padded length must be 16 and removal
// must give back 5. The && order matters: removal reads the len that padding wrote.
bool PaddingRoundTrip()
{
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    uint8_t padded[16], back[16];
    uint32_t len = 0, backLen = sizeof back;
    return KvPadding(data, 5, KV_PAD_PKCS7, 16, padded, &len) == KV_OK && len == 16 &&
           KvPaddingRemove(padded, len, KV_PAD_PKCS7, 16, back, &backLen) == KV_OK && backLen == 5 &&
           std::memcmp(back, data, 5) == 0;
}

// The handle is published after KvThreadBegin returns, so the thread waits for it.
long StopWhenAsked(void *arg)
{
    auto *slot = static_cast<std::atomic<BlkThreadTag *> *>(arg);
    while (slot->load() == nullptr)
        Sleep(1);
    while (!KvThreadShouldExit(slot->load()))
        Sleep(5);
    return 0;
}

bool ThreadStops()
{
    // Lives on this stack frame while the thread reads it, so the thread must have ended before
    // this function returns.
    std::atomic<BlkThreadTag *> slot{nullptr};
    BlkThreadTag *thread = nullptr;
    if (KvThreadBegin(StopWhenAsked, &slot, &thread) != KV_OK)
        return false;
    // Must come before KvThreadEnd: until the handle is stored, the thread stays in its first loop
    // and never looks for the stop request.
    slot = thread;
    uint64_t before = KvOsGetTickCount64();
    return KvThreadEnd(thread) == KV_OK && KvOsGetTickCount64() - before < 1000;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        std::fprintf(stderr, "kvinfo: unknown argument \"%s\"\nusage: kvinfo (no arguments)\n", argv[1]);
        return 2;
    }
    std::printf("base library %s (0x%08X)\n", KvCommonVersion(), KvCommonVersionNumber());

    char uuid[37] = {};
    int32_t major = 0, minor = 0, patch = 0;
    KvOsGetVersionNumber(&major, &minor, &patch);
    std::printf("kernel %d.%d.%d, %s-bit\n", major, minor, patch, KvOsIs64Bit() ? "64" : "32");

    std::printf("self-check:\n");
    // Zeroed first, so a generator that reports success but writes nothing fails the check.
    uint8_t random[16] = {};
    Report("random bytes",
           KvGetRand(random, sizeof random) == KV_OK && KvMemCmpValue(random, 0, sizeof random) != 0);
    Report("uuid text", KvGenUuid(uuid, sizeof uuid) == 1 && std::strlen(uuid) == 36);
    // Room for seven characters and the terminator, so the ten-letter source must be cut to
    // "abcdefg" with a return of 0.
    char text[8];
    Report("bounded strings",
           KvStrCopy(text, sizeof text, "abcdefghij") == 0 && std::strcmp(text, "abcdefg") == 0);
    Report("padding", PaddingRoundTrip());
    Report("thread stop", ThreadStops());
    std::printf("%s\n", g_failures == 0 ? "all checks passed" : "some checks FAILED");
    return g_failures == 0 ? 0 : 1;
}
