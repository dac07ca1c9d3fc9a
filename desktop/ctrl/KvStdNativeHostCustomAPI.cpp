// The two calls of the JSON method service that the WebSocket service binds:
// one request in, its answer kept in the one answer buffer, the answer out.
// Also the frame writer of native messaging.
#include "ctrl_service.h"

#include <stdio.h>
#include <string.h>

char *pszOutputMsg = nullptr;

namespace {

// Size of pszOutputMsg, so that the copy out never reads past it.
uint32_t s_u4OutputSize = 0;

// Answers and result texts may carry what a page should not find again in
// freed memory: they are wiped before they go.
void FreeWiped(void *text, uint32_t len)
{
    if (text != nullptr)
        KvMemSafeClear(text, len);
    KvMemFree(&text);
}

void FreeOutput()
{
    FreeWiped(pszOutputMsg, s_u4OutputSize);
    pszOutputMsg = nullptr;
    s_u4OutputSize = 0;
}

} // namespace

uint32_t KvStdDataStreamIn(const char *szRequest, uint32_t u4Len, uint32_t *pu4OutSize)
{
    (void)u4Len; // the request ends at its first zero byte
    // An answer nobody fetched is dropped.
    FreeOutput();
    const char *type = "";
    const char *tabId = "";
    char *result = nullptr;
    KvJsonValue request = nullptr;
    KvResult status = KV_OK;
    if (szRequest == nullptr || CtrlLoadRequest(szRequest, &request) != KV_OK) {
        status = KV_ERR_PARAM;
    } else if (KvJsonGetAttrString(request, "Type", &type) != KV_OK || type == nullptr) {
        // Missing, null or not a text: the answer has no "Type".
        type = nullptr;
        status = KV_ERR_PARAM;
    } else {
        PFN_NativeHostMethod method = KvGetMethodByName(type);
        if (method == nullptr) {
            status = KV_ERR_NOT_FOUND;
        } else {
            if (strcmp(type, "kvNativeHostQuit") != 0) {
                // No "TabID" (or one that is not a text): the answer has none.
                if (KvJsonGetAttrString(request, "TabID", &tabId) != KV_OK)
                    tabId = nullptr;
            }
            status = method(request, &result);
        }
    }
    if (status != KV_OK && result == nullptr)
        PlatformGetRetData(status, "", 0, &result);

    uint32_t failed = 0;
    KvJsonValue answer = nullptr;
    if (KvJsonCreate(0, &answer) != KV_OK)
        ++failed;
    if (type != nullptr && KvJsonSetAttrString(answer, "Type", type) != KV_OK)
        ++failed;
    if (tabId != nullptr && KvJsonSetAttrString(answer, "TabID", tabId) != KV_OK)
        ++failed;
    if (result == nullptr || KvJsonSetAttrString(answer, "StringResult", result) != KV_OK)
        ++failed;
    // The answer buffer is as large as the written answer, whatever the
    // request echoed.
    uint32_t size = 0;
    void *buffer = nullptr;
    if (answer == nullptr || KvJsonWriteToMemory(answer, nullptr, &size) != KV_OK ||
        KvMemAlloc(&buffer, nullptr, size) != KV_OK ||
        KvJsonWriteToMemory(answer, static_cast<char *>(buffer), &size) != KV_OK) {
        ++failed;
        FreeWiped(buffer, size);
        buffer = nullptr;
        size = 0;
    }
    pszOutputMsg = static_cast<char *>(buffer);
    s_u4OutputSize = size;
    if (pu4OutSize != nullptr)
        *pu4OutSize = size;

    if (result != nullptr)
        FreeWiped(result, static_cast<uint32_t>(strlen(result)));
    // The trees' texts are wiped as they are freed.
    KvJsonFree(&request);
    KvJsonFree(&answer);
    return failed;
}

KvResult KvStdDataStreamOut(char *pszOut, uint32_t u4Len)
{
    if (pszOut != nullptr && pszOutputMsg != nullptr)
        memcpy(pszOut, pszOutputMsg, u4Len < s_u4OutputSize ? u4Len : s_u4OutputSize);
    FreeOutput();
    return KV_OK;
}

void CustomSendMsg(const char *szText)
{
    if (szText == nullptr)
        return;
    const size_t len = strlen(szText);
    if (len > 0xFFFFFFFFu)
        return;
    const uint8_t prefix[4] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                               static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24)};
    fwrite(prefix, 1, sizeof(prefix), stdout);
    fwrite(szText, 1, len, stdout);
    // The browser reads each message as it comes.
    fflush(stdout);
}
