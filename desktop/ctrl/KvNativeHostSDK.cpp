// Native messaging: message bodies read from standard input, result texts,
// and long answers split into block messages that each fit the browser's
// limit for messages from a host.
#include "ctrl_service.h"

#include <stdio.h>
#include <string.h>

namespace {

// Keeps a block from ending inside a UTF-8 sequence: moves the cut back to
// the start of the sequence that the byte after the cut continues. A cut
// that would leave nothing stays where it is.
uint32_t CutAtCharacter(const char *data, uint32_t take)
{
    uint32_t cut = take;
    for (uint32_t back = 0; back < 3 && cut > 0; ++back) {
        if ((static_cast<uint8_t>(data[cut]) & 0xC0) != 0x80)
            break;
        --cut;
    }
    if ((static_cast<uint8_t>(data[cut]) & 0xC0) == 0x80 || cut == 0)
        return take;
    return cut;
}

// The block message of take bytes of data (up to a zero byte among them) in
// a new JSON object.
KvResult BuildBlock(const char *tabId, const char *type, const char *data, uint32_t take, bool last,
                    KvJsonValue *block)
{
    void *copy = nullptr;
    KvResult rv = KvMemAlloc(&copy, data, take + 1);
    if (rv != KV_OK)
        return rv;
    static_cast<char *>(copy)[take] = '\0';
    rv = KvJsonCreate(0, block);
    if (rv == KV_OK)
        rv = KvJsonSetAttrString(*block, "EffectiveDataTag", "StringResult");
    if (rv == KV_OK)
        rv = KvJsonSetAttrString(*block, "End", last ? "End" : "Continue");
    if (rv == KV_OK)
        rv = KvJsonSetAttrString(*block, "TabID", tabId != nullptr ? tabId : "");
    if (rv == KV_OK)
        rv = KvJsonSetAttrString(*block, "Type", type != nullptr ? type : "");
    if (rv == KV_OK)
        rv = KvJsonSetAttrString(*block, "StringResult", static_cast<const char *>(copy));
    // The copy of the answer goes wiped, as the block's tree does.
    KvMemSafeClear(copy, take);
    KvMemFree(&copy);
    if (rv != KV_OK)
        KvJsonFree(block);
    return rv;
}

// Sends the last block of an answer whose block could not be built: the
// failure's result text, with the tab and method when they fit a block and
// without them when they are what did not fit.
void SendFailureBlock(KvResult u4Status, const char *szTabId, const char *szType, char *pszBlock)
{
    char *text = nullptr;
    if (PlatformGetRetData(u4Status, "", 0, &text) != KV_OK)
        return;
    const uint32_t textLen = static_cast<uint32_t>(strlen(text));
    uint32_t pos = 0, len = KV_NATIVE_BLOCK_BUFFER_SIZE;
    KvResult rv = PlatformGetBlockMsg(szTabId, szType, text, textLen, &pos, pszBlock, &len);
    if (rv != KV_OK) {
        pos = 0;
        len = KV_NATIVE_BLOCK_BUFFER_SIZE;
        rv = PlatformGetBlockMsg("", "", text, textLen, &pos, pszBlock, &len);
    }
    if (rv == KV_OK)
        CustomSendMsg(pszBlock);
    void *p = text;
    KvMemFree(&p);
}

} // namespace

KvResult PlatformGetRetData(KvResult u4Status, const char *szPayload, uint32_t u4PayloadLen, char **ppszText)
{
    if (ppszText == nullptr)
        return KV_ERR_PARAM;
    *ppszText = nullptr;
    // The payload is a text: it ends at a zero byte.
    const uint32_t payloadLen = u4Status != KV_OK || szPayload == nullptr
                                    ? 0
                                    : static_cast<uint32_t>(strnlen(szPayload, u4PayloadLen));
    if (payloadLen > 0xFFFFFFFFu - 256)
        return KV_ERR_DATA_LENGTH;
    const uint32_t size = u4Status != KV_OK ? 256 : payloadLen + 256;
    void *text = nullptr;
    KvResult rv = KvMemAlloc(&text, nullptr, size);
    if (rv != KV_OK)
        return rv;
    char *out = static_cast<char *>(text);
    if (u4Status != KV_OK) {
        snprintf(out, size, "%08X", static_cast<unsigned>(u4Status));
    } else {
        snprintf(out, size, "%08X---", 0u);
        if (payloadLen > 0)
            memcpy(out + 11, szPayload, payloadLen);
        out[11 + payloadLen] = '\0';
    }
    *ppszText = out;
    return KV_OK;
}

KvResult PlatformRecvMsg(uint32_t u4Len, char **ppszText)
{
    if (ppszText == nullptr)
        return KV_ERR_PARAM;
    *ppszText = nullptr;
    if (u4Len == 0 || u4Len > KV_NATIVE_MESSAGE_MAX)
        return KV_ERR_PARAM;
    void *text = nullptr;
    KvResult rv = KvMemAlloc(&text, nullptr, u4Len + 1);
    if (rv != KV_OK)
        return rv;
    // A message that ends early is no message; what came of it is wiped.
    if (fread(text, 1, u4Len, stdin) != u4Len) {
        KvMemSafeClear(text, u4Len);
        KvMemFree(&text);
        return KV_ERR_PARAM;
    }
    *ppszText = static_cast<char *>(text);
    return KV_OK;
}

KvResult PlatformGetBlockMsg(const char *szTabId, const char *szType, const char *pszAnswer,
                             uint32_t u4AnswerLen, uint32_t *pu4Pos, char *pszOut, uint32_t *pu4OutLen)
{
    if (pu4Pos == nullptr)
        return KV_ERR_PARAM;
    if (pszAnswer == nullptr || pszOut == nullptr || pu4OutLen == nullptr || *pu4Pos >= u4AnswerLen) {
        *pu4Pos = u4AnswerLen;
        return KV_ERR_PARAM;
    }
    const char *data = pszAnswer + *pu4Pos;
    const uint32_t remaining = u4AnswerLen - *pu4Pos;
    uint32_t take = remaining < KV_NATIVE_BLOCK_DATA_MAX ? remaining : KV_NATIVE_BLOCK_DATA_MAX;
    KvJsonValue block = nullptr;
    uint32_t size = 0;
    KvResult rv = KV_OK;
    // Escaped data grows (a control character takes six bytes): while the
    // block's text does not fit the buffer, carry fewer bytes.
    for (;;) {
        if (take < remaining)
            take = CutAtCharacter(data, take);
        rv = BuildBlock(szTabId, szType, data, take, take == remaining, &block);
        if (rv == KV_OK)
            rv = KvJsonWriteToMemory(block, nullptr, &size);
        if (rv != KV_OK || size <= KV_NATIVE_BLOCK_BUFFER_SIZE)
            break;
        KvJsonFree(&block);
        const uint64_t smaller = static_cast<uint64_t>(take) * (KV_NATIVE_BLOCK_BUFFER_SIZE - 4096) / size;
        if (smaller == 0 || smaller >= take) {
            // The members around the data alone do not fit the block buffer.
            rv = KV_ERR_BUFFER_TOO_SMALL;
            break;
        }
        take = static_cast<uint32_t>(smaller);
    }
    if (rv == KV_OK)
        rv = KvJsonWriteToMemory(block, pszOut, pu4OutLen);
    KvJsonFree(&block);
    *pu4Pos = rv == KV_OK ? *pu4Pos + take : u4AnswerLen;
    return rv;
}

void PlatformSendData(const char *szTabId, const char *szType, const char *pszAnswer, uint32_t u4AnswerLen,
                      char *pszBlock)
{
    if (pszAnswer == nullptr)
        return;
    uint32_t pos = 0;
    do {
        // Every block gets the whole buffer: a block's text always fits it.
        uint32_t len = KV_NATIVE_BLOCK_BUFFER_SIZE;
        const KvResult rv =
            PlatformGetBlockMsg(szTabId, szType, pszAnswer, u4AnswerLen, &pos, pszBlock, &len);
        if (rv != KV_OK) {
            // The browser waits for a block marked "End": each request gets one.
            SendFailureBlock(rv, szTabId, szType, pszBlock);
            return;
        }
        CustomSendMsg(pszBlock);
    } while (pos < u4AnswerLen);
}
