// A second client process for the launch tests: starts the bridge with the
// product code of its first argument, asks for one PIN and prints the result.
// With "own-ipc" as further argument it first leaves the test's IPC objects
// for an IPC folder and shared memory of its own, as a sandboxed program has
// (prints "no-own-ipc" when the machine allows none); with "own-folder" it
// leaves only the folder and shared memory and keeps the test's semaphores.
// With "again" it asks once more for every line it reads on standard input,
// printing each result, until the input ends.
#include "kv_own_ipc.h"
#include "kvslotdialog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool HasArgument(int argc, char **argv, const char *word)
{
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], word) == 0)
            return true;
    return false;
}

void AskAndPrint()
{
    BlkUiRequestCtxTag ctx = {};
    BlkUiPinAnswerTag pin = {};
    const uint32_t r = UiDlgVerifyPin(&ctx, 1, 0, &pin);
    std::printf("result=0x%X\n", r);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const bool ownIpc = HasArgument(argc, argv, "own-ipc");
    const bool ownFolder = HasArgument(argc, argv, "own-folder");
    if ((ownIpc && !kvtest::EnterOwnIpc()) || (ownFolder && !kvtest::EnterOwnFolder())) {
        std::printf("no-own-ipc\n");
        return 0;
    }
    KvCommonLibInit();
    UiBridgeStart(UI_MODE_BRIDGE, static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 16)), nullptr);
    AskAndPrint();
    if (HasArgument(argc, argv, "again")) {
        char line[64];
        while (std::fgets(line, sizeof line, stdin))
            AskAndPrint();
    }
    UiBridgeStop();
    KvCommonLibRelease();
    return 0;
}
