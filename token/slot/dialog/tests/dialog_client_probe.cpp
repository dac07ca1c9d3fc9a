// A second client process for the launch tests: starts the bridge with the
// product code of its first argument, asks for one PIN and prints the result.
#include "kvslotdialog.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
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
