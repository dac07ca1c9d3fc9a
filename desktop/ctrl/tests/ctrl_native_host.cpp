// A native-messaging host as a browser starts one, for tests: it reads framed
// JSON requests from standard input, runs each through the method table of
// the control library and answers with framed block messages on standard
// output, until "kvNativeHostQuit" or the end of the input.
#include "KvStdCtrlCAPI.h"

#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

// One request; 1 after the quit request, 0 otherwise.
KvResult Serve(char *request, char *block)
{
    KvJsonValue value = nullptr;
    const char *type = "";
    const char *tabId = "";
    KvResult status = KV_OK;
    char *result = nullptr;
    if (KvJsonLoadFromMemory(request, 0, &value) != KV_OK ||
        KvJsonGetAttrString(value, "Type", &type) != KV_OK) {
        type = "";
        status = KV_ERR_PARAM;
    } else {
        if (KvJsonGetAttrString(value, "TabID", &tabId) != KV_OK)
            tabId = "";
        PFN_NativeHostMethod method = KvGetMethodByName(type);
        status = method != nullptr ? method(value, &result) : KV_ERR_NOT_FOUND;
    }
    if (result == nullptr)
        PlatformGetRetData(status, "", 0, &result);
    if (result != nullptr) {
        const uint32_t len = uint32_t(strlen(result));
        PlatformSendData(tabId, type, result, len, block);
        KvMemSafeClear(result, len);
    }
    void *p = result;
    KvMemFree(&p);
    KvJsonFree(&value);
    // The last block sent holds the answer's text.
    KvMemSafeClear(block, KV_NATIVE_BLOCK_BUFFER_SIZE);
    return status == 1 ? 1 : 0;
}

} // namespace

int main()
{
    std::vector<char> block(KV_NATIVE_BLOCK_BUFFER_SIZE);
    int rc = 0;
    for (;;) {
        uint8_t prefix[4];
        if (fread(prefix, 1, sizeof(prefix), stdin) != sizeof(prefix))
            break; // the browser went away
        const uint32_t len = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | uint32_t(prefix[3]) << 24;
        char *request = nullptr;
        if (PlatformRecvMsg(len, &request) != KV_OK) {
            rc = 1;
            break;
        }
        const KvResult quit = Serve(request, block.data());
        // The request may carry PINs and keys: wiped before it is freed.
        KvMemSafeClear(request, len);
        void *p = request;
        KvMemFree(&p);
        if (quit == 1)
            break;
    }
    // The method table started the control API; it ends with the host.
    KvCtrlRelease(nullptr, 0);
    return rc;
}
