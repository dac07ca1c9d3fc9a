// Short plain queries and settings of the type-1 card: key parameter,
// protection-key information, attribute query, language and character set,
// signing mode, key-pair check, the encrypted public-key read and the
// transport status.
#include "fat_internal.h"

#include <string.h>

namespace {

// Sends a short command and requires at least `need` reply bytes.
KvResult Query(uint32_t slot, const uint8_t *cmd, uint32_t len, uint8_t *reply, uint32_t *replyLen,
               uint32_t need)
{
    KvResult rc = FatSendPlain(slot, cmd, len, reply, replyLen);
    // The length is judged only after a successful command, so a card error reaches the caller
    // unchanged.
    if (rc == 0 && *replyLen < need)
        return KV_ERR_T1_REPLY;
    return rc;
}

// One byte of the language query's answer: the character set at 0, the
// language at 1; the answer must reach it.
KvResult LangQueryByte(uint32_t slot, uint32_t at, uint32_t *value)
{
    const uint8_t cmd[5] = {0x80, 0x36, 0x03, 0x03, 0x00};
    uint8_t reply[32];
    uint32_t replyLen = sizeof(reply);
    KvResult rc = Query(slot, cmd, sizeof(cmd), reply, &replyLen, at + 1);
    if (rc == 0 && value)
        *value = reply[at];
    return rc;
}

// Each reply byte becomes one 32-bit entry, and count is in entries. Without a list only the
// number is returned. With room for 2 and a reply of 3, nothing is copied, *count becomes 3 and
// the call fails, so the caller can repeat it with enough room.
KvResult GetList(uint32_t slot, uint8_t p2, uint32_t *list, uint32_t *count)
{
    if (!count)
        return KV_ERR_PARAM;
    const uint8_t cmd[5] = {0x80, 0x36, 0x03, p2, 0x00};
    uint8_t reply[32];
    uint32_t replyLen = sizeof(reply);
    KvResult rc = FatSendPlain(slot, cmd, sizeof(cmd), reply, &replyLen);
    if (rc != 0)
        return rc;
    if (list && *count < replyLen) {
        *count = replyLen;
        return KV_ERR_T1_SMALL;
    }
    if (list)
        for (uint32_t i = 0; i < replyLen; ++i)
            list[i] = reply[i];
    *count = replyLen;
    return 0;
}

} // namespace

KvResult FatCmdReadKeyParam(uint32_t slot, uint16_t *value)
{
    const uint8_t cmd[9] = {0x80, 0x33, 0x00, 0x00, 0x04, 0xD5, 0x02, 0x00, 0x00};
    uint8_t reply[512];
    uint32_t replyLen = sizeof(reply);
    KvResult rc = Query(slot, cmd, sizeof(cmd), reply, &replyLen, 4);
    // The value follows two leading reply bytes, which is why four bytes are required above.
    if (rc == 0 && value)
        *value = FatGetU16(reply + 2);
    return rc;
}

KvResult FatCmdGetProtectKeyInfo(uint32_t slot, uint16_t *word0, uint16_t *word1, uint8_t *rest,
                                 uint32_t *restLen)
{
    // The full 31 bytes are sent, 5 + 0x1A, with everything after the seventh byte zero.
    uint8_t cmd[5 + 0x1A] = {0x80, 0x33, 0x00, 0x00, 0x1A, 0xD6, 0x18};
    uint8_t reply[32];
    uint32_t replyLen = sizeof(reply);
    KvResult rc = Query(slot, cmd, sizeof(cmd), reply, &replyLen, 6);
    if (rc != 0)
        return rc;
    if (word0)
        *word0 = FatGetU16(reply + 2);
    if (word1)
        *word1 = FatGetU16(reply + 4);
    // The remainder is delivered only when both the buffer and its length are given; the two words
    // do not depend on it.
    if (rest && restLen) {
        // Query has already required six bytes, so the subtraction cannot wrap. A 20-byte reply
        // leaves 14 bytes and a 10-byte reply 4. A smaller caller buffer shortens the copy without
        // an error, and *restLen then tells how much was stored.
        uint32_t n = replyLen - 6 < 14 ? replyLen - 6 : 14;
        if (*restLen < n)
            n = *restLen;
        memcpy(rest, reply + 6, n);
        *restLen = n;
    }
    return 0;
}

// The return value is 0 on every path, so present is the one way to learn whether the attribute
// was found. It is cleared first, and value is left untouched when the attribute is absent.
KvResult FatCmdQueryAttr(uint32_t slot, uint16_t attrId, uint16_t len, uint8_t *value, uint32_t *present)
{
    if (present)
        *present = 0;
    uint8_t cmd[13] = {0x80,
                       0x33,
                       0x00,
                       0x00,
                       0x08,
                       0xD7,
                       0x06,
                       (uint8_t)(attrId >> 8),
                       (uint8_t)attrId,
                       0x00,
                       0x00,
                       (uint8_t)(len >> 8),
                       (uint8_t)len};
    uint8_t reply[256];
    uint32_t replyLen = sizeof(reply);
    // Every failure, and an answer shorter than the length asked, reports
    // the attribute absent.
    if (FatSendPlain(slot, cmd, sizeof(cmd), reply, &replyLen) != 0 || replyLen < len)
        return 0;
    // The reply has at least len bytes here, so the copy stays within what was received; further
    // reply bytes are dropped.
    if (value)
        memcpy(value, reply, len);
    if (present)
        *present = 1;
    return 0;
}

KvResult FatCmdSetLangId(uint32_t slot, uint8_t lang)
{
    const uint8_t cmd[6] = {0x80, 0x36, 0x02, 0x02, 0x01, lang};
    return FatSendPlain(slot, cmd, sizeof(cmd), nullptr, nullptr);
}

KvResult FatCmdSetCharSet(uint32_t slot, uint8_t charset)
{
    // The fourth byte selects the setting: 0x01 for the character set, 0x02 for the language. The
    // two list queries use the same selectors.
    const uint8_t cmd[6] = {0x80, 0x36, 0x02, 0x01, 0x01, charset};
    return FatSendPlain(slot, cmd, sizeof(cmd), nullptr, nullptr);
}

KvResult FatCmdGetLangId(uint32_t slot, uint32_t *lang) { return LangQueryByte(slot, 1, lang); }

KvResult FatCmdGetCharSet(uint32_t slot, uint32_t *charset) { return LangQueryByte(slot, 0, charset); }

KvResult FatCmdGetLangIdList(uint32_t slot, uint32_t *list, uint32_t *count)
{
    return GetList(slot, 0x02, list, count);
}

KvResult FatCmdGetCharSetList(uint32_t slot, uint32_t *list, uint32_t *count)
{
    return GetList(slot, 0x01, list, count);
}

KvResult FatCmdGetSignMode(uint32_t slot, uint16_t keyRef, uint32_t *mode0, uint32_t *mode1)
{
    const uint8_t cmd[7] = {0x80, 0x37, 0x03, 0x00, 0x02, (uint8_t)(keyRef >> 8), (uint8_t)keyRef};
    uint8_t reply[16];
    uint32_t replyLen = sizeof(reply);
    // Both modes are at the very start of the reply, without the two leading bytes
    // FatCmdReadKeyParam skips, so two bytes are enough.
    KvResult rc = Query(slot, cmd, sizeof(cmd), reply, &replyLen, 2);
    if (rc != 0)
        return rc;
    if (mode0)
        *mode0 = reply[0];
    if (mode1)
        *mode1 = reply[1];
    return 0;
}

KvResult FatCmdCheckKeyPair(uint32_t slot, uint16_t ref1, uint16_t ref2)
{
    const uint8_t cmd[9] = {
        0x80,         0x37, 0x04, 0x00, 0x04, (uint8_t)(ref1 >> 8), (uint8_t)ref1, (uint8_t)(ref2 >> 8),
        (uint8_t)ref2};
    // The outcome of the check is the command's result itself; no reply data is requested.
    return FatSendPlain(slot, cmd, sizeof(cmd), nullptr, nullptr);
}

// Sends the key references, preceded in one mode by a value and a data block, and hands back the
// raw reply. refs may be null when count is 0.
KvResult FatCmdReadEncPubKey(uint32_t slot, uint32_t count, const uint16_t *refs,
                             const BlkT1EncPubKeyRequestTag *request, uint8_t *out, uint32_t *outLen)
{
    if (!request || !outLen || (count && !refs))
        return KV_ERR_PARAM;
    // Mode 0 gives 0x00 whatever u4Value holds. In other modes a non-zero u4Value gives 0x01, the
    // one form that carries the head, and a zero one gives 0x02.
    uint8_t p1 = request->u4Mode == 0 ? 0x00 : request->u4Value != 0 ? 0x01 : 0x02;
    uint32_t headLen = p1 == 0x01 ? 2 + sizeof(request->au1Data) : 0;
    // The length must fit the single length byte. The sum is taken in 64 bits because a count of
    // 0x80000000 doubled in 32 bits would wrap to 0 and pass. Three references without a head give
    // the length 6 and an 11-byte command.
    if (headLen + 2 * (uint64_t)count > 255)
        return KV_ERR_T1_PARAM;
    uint8_t cmd[5 + 255];
    uint32_t at = FatPutHead(cmd, 0x80, 0x37, p1, 0x00);
    cmd[at++] = (uint8_t)(headLen + 2 * count);
    if (p1 == 0x01) {
        at = FatPutU16(cmd, at, request->u4Value);
        memcpy(cmd + at, request->au1Data, sizeof(request->au1Data));
        at += sizeof(request->au1Data);
    }
    for (uint32_t i = 0; i < count; ++i)
        at = FatPutU16(cmd, at, refs[i]);
    uint8_t reply[KV_T1_BULK_REPLY];
    uint32_t replyLen = sizeof(reply);
    KvResult rc = FatSendPlain(slot, cmd, at, reply, &replyLen);
    if (rc != 0)
        return rc;
    // Without a buffer this is a length query and succeeds; a buffer that is too small fails, also
    // with the needed length stored. The command has been sent by then, so asking for the length
    // first means sending it twice.
    if (!out || *outLen < replyLen) {
        *outLen = replyLen;
        return out ? KV_ERR_T1_SMALL : 0;
    }
    memcpy(out, reply, replyLen);
    *outLen = replyLen;
    return 0;
}

KvResult FatCmdDevStatus(uint32_t slot, uint8_t *out, uint32_t *outLen)
{
    // The status is collected in a full-sized local buffer first, so the slot call does not depend
    // on the caller's room; KvGetReturnData then hands it over.
    uint8_t reply[KV_T1_BULK_REPLY];
    uint32_t replyLen = sizeof(reply);
    KvResult rc = DevSlotGetStatus(slot, reply, &replyLen);
    if (rc != 0)
        return rc;
    return KvGetReturnData(reply, replyLen, out, outLen);
}
