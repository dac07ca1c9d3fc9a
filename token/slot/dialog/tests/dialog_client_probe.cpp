// A second client process for the launch tests: starts the bridge with the
// product code of its first argument, asks for one PIN and prints the result.
// With "own-ipc" as second argument it first leaves the test's IPC objects
// for an IPC folder and shared memory of its own, as a sandboxed program has
// (prints "no-own-ipc" when the machine allows none); with "own-folder" it
// leaves only the folder and shared memory and keeps the test's semaphores.
#include "kv_own_ipc.h"
#include "kvslotdialog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const bool ownIpc = argc > 2 && std::strcmp(argv[2], "own-ipc") == 0;
    const bool ownFolder = argc > 2 && std::strcmp(argv[2], "own-folder") == 0;
    if ((ownIpc && !kvtest::EnterOwnIpc()) || (ownFolder && !kvtest::EnterOwnFolder())) {
        std::printf("no-own-ipc\n");
        return 0;
    }
    KvCommonLibInit();
    UiBridgeStart(UI_MODE_BRIDGE, static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 16)), nullptr);
    BlkUiRequestCtxTag ctx = {};
    BlkUiPinAnswerTag pin = {};
    uint32_t r = UiDlgVerifyPin(&ctx, 1, 0, &pin);
    std::printf("result=0x%X\n", r);
    std::fflush(stdout);
    UiBridgeStop();
    KvCommonLibRelease();
    return 0;
}
