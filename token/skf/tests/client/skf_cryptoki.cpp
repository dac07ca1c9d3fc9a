/*
 * Resolves C_GetFunctionList with dlsym, then initializes the module and polls its slot list,
 * stopping at the first call that fails.
 */
#include "client/skf_cryptoki.h"

#include <dlfcn.h>
#include <unistd.h>

namespace skfclient {
namespace {

constexpr int kListPolls = 400;
constexpr useconds_t kListPollUs = 25 * 1000;

} // namespace

CK_RV StartCryptoki(void *module, CK_FUNCTION_LIST_PTR *p11, CK_SLOT_ID *slot)
{
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_RV rv = getList ? getList(p11) : CKR_GENERAL_ERROR;
    if (rv == CKR_OK)
        rv = (*p11)->C_Initialize(nullptr);
    CK_ULONG count = 0;
    for (int i = 0; rv == CKR_OK && count != 1 && i < kListPolls; ++i) {
        // In and out: 1 tells C_GetSlotList that slot has room for one entry, so a second token
        // gives CKR_BUFFER_TOO_SMALL and ends the loop.
        count = 1;
        rv = (*p11)->C_GetSlotList(CK_TRUE, slot, &count);
        if (rv == CKR_OK && count != 1)
            usleep(kListPollUs);
    }
    return rv == CKR_OK && count != 1 ? CKR_TOKEN_NOT_PRESENT : rv;
}

} // namespace skfclient
