// The product hook block of test programs: the profile of the linked edition
// and the recording driver for both token types.
//
// Test programs that run at the same time must not share the slot table, the
// slot mutexes or the dialog service, which are named after the product code:
// the test-only variable KV_SLOT_TEST_PRODUCT gives the code ("pid" derives
// one from the process id, anything else is read as hex). Children forked
// after the first load keep their parent's code.
#include "recording_driver.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

namespace {

KvResult TestHookGetProductProfile(ProductProfile **profile)
{
    KvResult rc = HookGetProductProfile(profile);
    if (rc != KV_OK)
        return rc;
    static std::once_flag once;
    std::call_once(once, [profile] {
        const char *text = getenv("KV_SLOT_TEST_PRODUCT");
        if (!text || !*text)
            return;
        uint32_t code = strcmp(text, "pid") == 0 ? 0x70000000u ^ (uint32_t(getpid()) << 4)
                                                 : uint32_t(strtoul(text, nullptr, 16));
        if (code) {
            (*profile)->u4ProductCode = code;
            (*profile)->blkDevSlotInit.productId = code;
        }
    });
    return rc;
}

} // namespace

extern const BlkProductHookTag g_blkProductHook = {
    sizeof(BlkProductHookTag),
    TestHookGetProductProfile,
    RecDrvGetType1DrvFunList,
    RecDrvGetType2DrvFunList,
    nullptr,
};
