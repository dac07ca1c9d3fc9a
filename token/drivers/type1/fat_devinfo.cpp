// The device-information cache (slot property 256) and the commands that
// fill it: the attribute read that creates it, the two device-information
// queries, the serial and USB-id read, the device identifier and the token
// parameter.
#include "fat_internal.h"
#include "kv_build_settings.h"

#include <string.h>

namespace {

// The property exists and holds a whole cache: *info points at it.
KvResult GetCache(uint32_t slot, BlkFatDevInfoTag **info)
{
    // size goes in as the size of a pointer and is then compared with the structure's size, so the
    // property call has to replace it with the cache's length for the check below to pass.
    uint8_t *buffer = nullptr;
    uint32_t size = sizeof(buffer);
    KvResult rc = DevSlotGetProp(slot, KV_T1_PROP_DEVINFO, &buffer, &size);
    if (rc != 0)
        return rc;
    if (!buffer || size < sizeof(BlkFatDevInfoTag))
        return KV_ERR_INVALID_DATA;
    *info = reinterpret_cast<BlkFatDevInfoTag *>(buffer);
    return 0;
}

// Asks for one attribute, sending the command up to three times. A result other than the two
// repeat codes, success included, ends the loop at once; after the third try the repeat code
// itself goes back to the caller.
KvResult SendBdQuery(uint32_t slot, uint16_t attrId, uint8_t *reply, uint32_t *replyLen)
{
    uint8_t cmd[9] = {0x80, 0x33, 0x00, 0x00, 0x04, 0xBD, 0x02, (uint8_t)(attrId >> 8), (uint8_t)attrId};
    // The length is both the room given and the length returned, so the original room is kept here
    // and put back before each attempt.
    uint32_t room = *replyLen;
    KvResult rc = 0;
    // The card asks for a repetition with these two codes while it starts.
    for (int attempt = 0; attempt < 3; ++attempt) {
        *replyLen = room;
        rc = FatSendPlain(slot, cmd, sizeof(cmd), reply, replyLen);
        if (rc != KV_T1_SW(0x9FFB) && rc != KV_T1_SW(0x6FFA))
            break;
    }
    return rc;
}

} // namespace

// Returns the cache or null and sends no card command of its own. The parameter and PIN commands
// use it because they can work without a cache. FatCmdSetParam writes through the pointer, so it
// must be the stored cache and not a copy.
BlkFatDevInfoTag *FatDevInfoPeek(uint32_t slot)
{
    BlkFatDevInfoTag *info = nullptr;
    return GetCache(slot, &info) == 0 ? info : nullptr;
}

// Creates the cache when the slot has none, then reads the attribute into it. The other commands
// here look the cache up without creating it, so this one has to run first for those that fail
// without a cache.
KvResult FatCmdReadAttr(uint32_t slot, uint16_t attrId, uint16_t *value)
{
    uint8_t *buffer = nullptr;
    uint32_t size = sizeof(buffer);
    KvResult rc = DevSlotGetProp(slot, KV_T1_PROP_DEVINFO, &buffer, &size);
    if (rc == 0) {
        BlkFatDevInfoTag *info = nullptr;
        if ((rc = GetCache(slot, &info)) != 0)
            return rc;
        // A value once read is kept; 0 means the read has not succeeded yet
        // (a failed first read), so the card is asked again.
        if (info->u2Attr0201 != 0) {
            if (value)
                *value = info->u2Attr0201;
            return 0;
        }
    } else {
        // Only this error together with a size of 0 is taken as "no property yet"; other failures
        // are returned, so an existing cache is not replaced because of them.
        if (rc != KV_ERR_DEV_PARAM || size != 0)
            return rc;
        // The property is created before the card is asked. If the read then fails, the cache
        // stays, and the next call finds it with the attribute still to be read.
        if ((rc = DevSlotSetProp(slot, KV_T1_PROP_DEVINFO, nullptr, sizeof(BlkFatDevInfoTag))) != 0)
            return rc;
    }
    uint8_t reply[16];
    uint32_t replyLen = sizeof(reply);
    if ((rc = SendBdQuery(slot, attrId, reply, &replyLen)) != 0)
        return rc;
    // The value sits in bytes 2 and 3 of the reply, so four bytes are the least that can be used.
    if (replyLen < 4)
        return KV_ERR_T1_REPLY;
    uint16_t read = FatGetU16(reply + 2);
    if (value)
        *value = read;
    BlkFatDevInfoTag *info = nullptr;
    // The lookup is repeated because the branch that creates the property never obtained a
    // pointer. A failure here is not reported: the caller already has its value.
    if (GetCache(slot, &info) == 0)
        info->u2Attr0201 = read;
    return 0;
}

// Runs the two device-information queries on first use and answers from the cache afterwards. The
// returned pointer refers to the slot's cache itself, so the caller must not free it.
KvResult FatCmdGetDevInfo(uint32_t slot, BlkFatDevInfoTag **out)
{
    BlkFatDevInfoTag *info = nullptr;
    KvResult rc = GetCache(slot, &info);
    if (rc != 0)
        return rc;
    if (!(info->u4Flags & KV_T1_DEVINFO_LOADED)) {
        // The attribute chooses the command length: 0x204 still gives the short form, 0x205 the
        // long one. The long form is 5 + 0x0D = 18 bytes, which fills cmd; the short one sends 17.
        // Bytes not set below stay zero from the initialiser.
        bool longForm = info->u2Attr0201 > 0x204;
        uint8_t cmd[18] = {0x80, 0x33, 0x00, 0x00};
        cmd[4] = longForm ? 0x0D : 0x0C;
        cmd[5] = 0xBB;
        cmd[6] = longForm ? 0x0B : 0x0A;
        uint8_t reply[32];
        uint32_t replyLen = sizeof(reply);
        if ((rc = FatSendPlain(slot, cmd, 5u + cmd[4], reply, &replyLen)) != 0)
            return rc;
        // Byte 11, the option byte, is the last one read without a further length check, hence
        // twelve.
        if (replyLen < 12)
            return KV_ERR_T1_REPLY;
        info->u2MaxReply = FatGetU16(reply + 2);
        info->u2MaxCommand = FatGetU16(reply + 4);
        info->u1DevByte0 = reply[6];
        memcpy(info->au1DevBytes, reply + 7, 4);
        // The option byte is split into separate fields. For example 0x43 sets u4OptionBit0 and
        // u4OptionBit6 to 1, turns chaining on through bit 1, and leaves au1DevBytes[3] as
        // received because bit 7 is clear.
        uint8_t options = reply[11];
        if (options & 0x80)
            info->au1DevBytes[3] |= 0x80;
        info->u4OptionBit0 = options & 0x01;
        info->u4OptionBit6 = (options >> 6) & 0x01;
        // The result of setting the property is not looked at, so a failure there does not fail
        // the load.
        if (options & 0x02) {
            uint32_t one = 1;
            DevSlotSetProp(slot, kSlotPropChaining, &one, sizeof(one));
        }
        // Byte 12 is optional: a reply of exactly twelve bytes gets the kind 5.
        info->u4DevKind = replyLen > 12 ? reply[12] : 5;

        uint8_t query2[15] = {0x80, 0x33, 0x00, 0x00, 0x0A, 0xB3, 0x08};
        // The first query left its answer's length here, so the full room must be restored before
        // the buffer is reused.
        replyLen = sizeof(reply);
        if ((rc = FatSendPlain(slot, query2, sizeof(query2), reply, &replyLen)) != 0)
            return rc;
        if (replyLen < 10)
            return KV_ERR_T1_REPLY;
        info->u4DevWord1 = FatGetU32(reply + 2);
        info->u4DevWord2 = FatGetU32(reply + 6);
        info->u4InfoValid = 1;
        // The flag is set after both queries have succeeded. If the second fails, the fields of
        // the first are already stored but the cache still counts as not loaded, and the next call
        // sends both again.
        info->u4Flags |= KV_T1_DEVINFO_LOADED;
    }
    if (out)
        *out = info;
    return 0;
}

// Loads the information on demand, so a caller may ask for the lengths without calling
// FatCmdGetDevInfo first. Either output may be null.
KvResult FatMaxLengths(uint32_t slot, uint32_t *maxReply, uint32_t *maxCommand)
{
    BlkFatDevInfoTag *info = nullptr;
    KvResult rc = FatCmdGetDevInfo(slot, &info);
    if (rc != 0)
        return rc;
    // A zero maximum would make the piece loops send empty pieces for ever.
    if (info->u2MaxReply == 0 || info->u2MaxCommand == 0)
        return KV_ERR_T1_REPLY;
    if (maxReply)
        *maxReply = info->u2MaxReply;
    if (maxCommand)
        *maxCommand = info->u2MaxCommand;
    return 0;
}

KvResult FatCmdReadUsbInfo(uint32_t slot)
{
    BlkFatDevInfoTag *info = nullptr;
    KvResult rc = GetCache(slot, &info);
    if (rc != 0)
        return rc;
    // An attribute still at 0, which means not read yet, also selects the shorter query.
    uint8_t lc = info->u2Attr0201 < 0x200 ? 0x16 : 0x1E;
    uint8_t reply[32];
    uint32_t replyLen = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The command is rebuilt on each pass because lc stands in it twice, once reduced by 2.
        // Starting at 0x1E, the first pass sends 35 bytes with 0x1C as the inner length, and the
        // second 27 bytes with 0x14.
        uint8_t cmd[5 + 0x1E] = {0x80, 0x33, 0x00, 0x00, lc, 0xB6, (uint8_t)(lc - 2)};
        replyLen = sizeof(reply);
        rc = FatSendPlain(slot, cmd, 5u + lc, reply, &replyLen);
        if (rc != KV_T1_SW(0x6A80) || attempt == 1)
            break;
        lc -= 8; // the older firmware answers the shorter query only
    }
    if (rc != 0)
        return rc;
    // Two leading bytes, two 16-bit ids and eight serial bytes make fourteen.
    if (replyLen < 14)
        return KV_ERR_T1_REPLY;
    info->u2Vid = FatGetU16(reply + 2);
    info->u2Pid = FatGetU16(reply + 4);
    memcpy(info->au1Serial, reply + 6, 8);
    info->u1SerialLen = 8;
    // Set last, so the serial and id getters trust these fields only after a complete read.
    info->u4Flags |= KV_T1_DEVINFO_USB;
    return 0;
}

KvResult FatCmdReadDevIdent(uint32_t slot, uint8_t *buffer, uint32_t *len)
{
    if (!len)
        return KV_ERR_PARAM;
    BlkFatDevInfoTag *info = nullptr;
    KvResult rc = GetCache(slot, &info);
    if (rc != 0)
        return rc;
    if (info->u4Flags & KV_T1_DEVINFO_IDENT)
        return KvGetReturnData(info->au1Ident, info->u1IdentLen, buffer, len);
    // The read itself is supplied by a hook; without one an identifier that is not cached cannot
    // be obtained.
    PFN_T1ReadDevAttr read = Type1Hook<PFN_T1ReadDevAttr>(2);
    if (!read)
        return KV_ERR_INVALID_DATA;
    if ((rc = read(slot, buffer, len)) != 0)
        return rc;
    // A call without a buffer brings no bytes to keep, so the cache stays unfilled and the next
    // call goes to the hook again.
    if (buffer) {
        uint32_t n = *len < sizeof(info->au1Ident) ? *len : (uint32_t)sizeof(info->au1Ident);
        memcpy(info->au1Ident, buffer, n);
        info->u1IdentLen = (uint8_t)n;
        info->u4Flags |= KV_T1_DEVINFO_IDENT;
    }
    return 0;
}

KvResult FatCmdGetSerialNo(uint32_t slot, uint8_t *serial, uint32_t *len)
{
    BlkFatDevInfoTag *info = nullptr;
    KvResult rc = GetCache(slot, &info);
    if (rc != 0)
        return rc;
    // One card query fills both the serial and the USB ids, so after either getter has run the
    // other needs no command. The read looks the cache up itself, and info must still point at
    // that same storage afterwards.
    if (!(info->u4Flags & KV_T1_DEVINFO_USB) && (rc = FatCmdReadUsbInfo(slot)) != 0)
        return rc;
    return KvGetReturnData(info->au1Serial, info->u1SerialLen, serial, len);
}

KvResult FatCmdGetUsbIds(uint32_t slot, uint16_t *vid, uint16_t *pid)
{
    BlkFatDevInfoTag *info = nullptr;
    KvResult rc = GetCache(slot, &info);
    if (rc != 0)
        return rc;
    if (!(info->u4Flags & KV_T1_DEVINFO_USB) && (rc = FatCmdReadUsbInfo(slot)) != 0)
        return rc;
    if (vid)
        *vid = info->u2Vid;
    if (pid)
        *pid = info->u2Pid;
    return 0;
}

KvResult FatCmdGetDevWords(uint32_t slot, uint8_t out[KV_T1_DEV_WORDS_LEN])
{
    BlkFatDevInfoTag *info = nullptr;
    KvResult rc = FatCmdGetDevInfo(slot, &info);
    // The copy starts at u4InfoValid and runs on through the structure for the given length, so
    // the members inside that span must keep their order and sizes.
    if (rc == 0)
        memcpy(out, &info->u4InfoValid, KV_T1_DEV_WORDS_LEN);
    return rc;
}

KvResult FatCmdInvalidateDevInfo(uint32_t slot)
{
    BlkFatDevInfoTag *info = nullptr;
    KvResult rc = GetCache(slot, &info);
    // 516 is 0x204, the same limit that selects the long query in FatCmdGetDevInfo. At or below it
    // the loaded information is kept and the call still succeeds. The USB, identifier and
    // parameter entries are not cleared in either case.
    if (rc == 0 && info->u2Attr0201 > 516)
        info->u4Flags &= ~KV_T1_DEVINFO_LOADED;
    return rc;
}

KvResult FatCmdGetParam(uint32_t slot, uint8_t *value)
{
    BlkFatDevInfoTag *info = FatDevInfoPeek(slot);
    // The marker bit shares the 16-bit field with the value, so a cached parameter of 0 can be
    // told from one that was never read. Without a cache the card is asked on each call.
    if (info && (info->u2TokenParam & KV_T1_PARAM_VALID)) {
        *value = (uint8_t)info->u2TokenParam;
        return 0;
    }
    const uint8_t cmd[8] = {0x80, 0x33, 0x00, 0x00, 0x03, 0xE1, 0x01, 0x00};
    uint8_t reply[16];
    uint32_t replyLen = sizeof(reply);
    KvResult rc = FatSendSecure(slot, cmd, sizeof(cmd), reply, &replyLen);
    if (rc != 0)
        return rc;
    if (replyLen < 3)
        return KV_ERR_T1_REPLY;
    *value = reply[2];
    if (info)
        info->u2TokenParam = (uint16_t)(KV_T1_PARAM_VALID | reply[2]);
    return 0;
}

KvResult FatCmdSetParam(uint32_t slot, uint8_t value)
{
    const uint8_t cmd[8] = {0x80, 0x33, 0x00, 0x00, 0x03, 0xE0, 0x01, value};
    KvResult rc = FatSendSecure(slot, cmd, sizeof(cmd), nullptr, nullptr);
    // The cache is changed only after the card accepted the value; a failed write leaves the
    // earlier entry in force.
    BlkFatDevInfoTag *info = rc == 0 ? FatDevInfoPeek(slot) : nullptr;
    if (info)
        info->u2TokenParam = (uint16_t)(KV_T1_PARAM_VALID | value);
    return rc;
}

KvResult FatCmdGetPinStatus(uint32_t slot, uint32_t pinType, uint32_t *low, uint32_t *high, uint32_t *state)
{
    BlkFatDevInfoTag *info = FatDevInfoPeek(slot);
    bool longForm = false;
    if (info) {
        // The id comparison can match only once FatCmdReadUsbInfo has filled the ids. Until then,
        // or without a cache, the attribute or the short form decides.
        longForm = info->u2Attr0201 >= 0x200 || (info->u2Vid == (uint16_t)(KV_MAKER_VENDOR_ID) &&
                                                 (info->u2Pid == 0xD015 || info->u2Pid == 0xD016));
    }
    uint8_t cmd[13] = {0x80, 0x33, 0x00, 0x00};
    cmd[4] = longForm ? 0x08 : 0x06;
    cmd[5] = 0xB9;
    cmd[6] = longForm ? 0x06 : 0x04;
    if (pinType == 4) {
        cmd[7] = 0x84;
        cmd[8] = 0x1A;
    } else {
        cmd[7] = (uint8_t)pinType;
    }
    uint8_t reply[16];
    uint32_t replyLen = sizeof(reply);
    KvResult rc = FatSendPlain(slot, cmd, 5u + cmd[4], reply, &replyLen);
    if (rc == KV_T1_SW(0x6983))
        return 0; // blocked: the caller's counters stay as they were
    if (rc != 0)
        return rc;
    // state is written in the long form only; with the short form the caller's variable keeps its
    // value, so it should be initialised beforehand.
    bool wantState = longForm && state;
    if (replyLen < (wantState ? 7u : 6u))
        return KV_ERR_T1_REPLY;
    // Both counters share byte 5: a value of 0xA3 gives low 3 and high 10.
    if (low)
        *low = reply[5] & 0x0F;
    if (high)
        *high = reply[5] >> 4;
    if (wantState)
        *state = reply[6] & 3;
    return 0;
}
