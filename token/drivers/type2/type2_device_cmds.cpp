// Device, authentication and PIN-information commands, the cached device
// information and random bytes.
#include "drivers/type2/type2_internal.h"

#include <initializer_list>

using namespace kv::type2;

namespace {

// Builds the card commands for device information, labels, device authentication, PIN state,
// random bytes and remote unblocking, and checks the answers before handing them out. Most
// functions fill an Apdu, pass it to Send as plain or secure, and parse the Answer. Device
// information is different: it is read once into a property of the slot and then served from
// there, with the claim it was read under noted beside it. Type2GetRandom relies on that record
// for its answer limit.
uint32_t Be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t Be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// Converts the integers the driver reads from big-endian to host order in place.
void ConvertDevInfo(uint8_t *raw)
{
    // The bytes 00 00 08 00 become the number 2048. On a little-endian host a second pass would
    // swap them back, so this runs once per read.
    for (uint32_t at : {200u, 204u, 208u, 212u, 216u, 220u}) {
        uint32_t v = Be32(raw + at);
        memcpy(raw + at, &v, 4);
    }
    for (uint32_t at : {224u, 226u, 228u, 232u}) {
        uint16_t v = Be16(raw + at);
        memcpy(raw + at, &v, 2);
    }
}

KvResult ReadPinInfo(Answer &a, uint32_t skip, Type2PinInfo *out)
{
    // skip is the number of bytes ahead of the three read here: with skip 2 the answer needs at
    // least 5 bytes, and bytes 2, 3 and 4 are used.
    if (a.len < skip + 3)
        return KV_T2_ERR_ANSWER;
    out->maxRetries = a.data[skip];
    out->remaining = a.data[skip + 1];
    out->defaultPin = a.data[skip + 2];
    return 0;
}

} // namespace

namespace {

// The claim of the token under which each slot's device information was
// last read from the card (0: none known).
uint32_t g_readUnderClaim[KV_SLOT_LAST];

} // namespace

bool Type2DevInfoReadInClaim(uint32_t slot)
{
    const uint32_t claim = DevSlotClaimNumber(slot);
    // Slots count from KV_SLOT_FIRST, and the range is tested before slot - 1 indexes the table.
    // Claim 0 means no claim, so it never matches the table's initial zeros.
    return claim != 0 && slot >= KV_SLOT_FIRST && slot <= KV_SLOT_LAST && g_readUnderClaim[slot - 1] == claim;
}

// The pointer handed out leads into the slot's property, not to a copy; the caller does not own
// it, and Type2CopyDevInfo is there for a copy of its own.
KvResult Type2GetDevInfo(uint32_t slot, Type2DevInfo **out)
{
    if (!out)
        return KV_T2_ERR_PARAM;
    uint8_t *cached = nullptr;
    uint32_t size = sizeof(cached);
    if (DevSlotGetProp(slot, KV_T2_PROP_DEVINFO, &cached, &size) == 0 && cached &&
        size >= sizeof(Type2DevInfo)) {
        *out = reinterpret_cast<Type2DevInfo *>(cached);
        return 0;
    }
    // Sets up the property without a value, then fetches its address, so that the answer can be
    // written straight into the kept record.
    KvResult rc = DevSlotSetProp(slot, KV_T2_PROP_DEVINFO, nullptr, sizeof(Type2DevInfo));
    if (rc == 0) {
        // The earlier lookup may have changed size, which goes in as the room for a pointer and is
        // compared afterwards with the record's size.
        size = sizeof(cached);
        rc = DevSlotGetProp(slot, KV_T2_PROP_DEVINFO, &cached, &size);
        if (rc == 0 && (!cached || size < sizeof(Type2DevInfo)))
            rc = KV_ERR_INVALID_DATA;
    }
    if (rc == 0) {
        Apdu a(0x80, 0x04, 0x00, 0x00, Apdu::kExtended);
        Answer answer;
        rc = Send(slot, kPlain, a, &answer);
        if (rc == 0) {
            // A longer answer than the record is not taken: the record stays zero.
            if (answer.len <= sizeof(Type2DevInfo))
                memcpy(cached, answer.data, answer.len);
            ConvertDevInfo(cached);
            *out = reinterpret_cast<Type2DevInfo *>(cached);
            // Noted only after a real read; a cached answer leaves the older claim in place, which
            // is what Type2DevInfoReadInClaim tells apart.
            if (slot >= KV_SLOT_FIRST && slot <= KV_SLOT_LAST)
                g_readUnderClaim[slot - 1] = DevSlotClaimNumber(slot);
            return 0;
        }
    }
    // Removes the unfilled property, or the next call would take its contents for device
    // information.
    DevSlotSetProp(slot, KV_T2_PROP_DEVINFO, nullptr, 0);
    return rc;
}

KvResult Type2CopyDevInfo(uint32_t slot, Type2DevInfo *out)
{
    if (!out)
        return KV_T2_ERR_PARAM;
    Type2DevInfo *info = nullptr;
    KvResult rc = Type2GetDevInfo(slot, &info);
    if (rc == 0)
        memcpy(out, info, sizeof(*out));
    return rc;
}

KvResult Type2CmdSetLabel(uint32_t slot, const char *label, uint32_t len)
{
    if (!label || len == 0 || len > KV_T2_LABEL_MAX)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x02, 0x00, 0x00, Apdu::kExtended);
    a.Bytes(label, len);
    return Send(slot, kPlain, a, nullptr);
}

KvResult Type2CmdDevAuth(uint32_t slot, uint32_t symmAlg, const uint8_t *value, uint32_t len)
{
    // One to 255 bytes are accepted; the algorithm code depends on the version byte, so that is
    // fetched before the command is built.
    if (!value || len == 0 || len > 255)
        return KV_T2_ERR_PARAM;
    uint8_t version = 0, code = 0;
    KvResult rc = VersionByte(slot, &version);
    if (rc != 0)
        return rc;
    if ((rc = Type2DevAuthCode(symmAlg, version, &code)) != 0)
        return rc;
    Apdu a(0x80, 0x10, 0x00, code, Apdu::kExtended);
    a.Bytes(value, len);
    return Send(slot, kSecure, a, nullptr);
}

KvResult Type2CmdChangeDevAuthKey(uint32_t slot, uint32_t symmAlg, const uint8_t *key, uint32_t len)
{
    if (!key || len == 0 || len > 255)
        return KV_T2_ERR_PARAM;
    uint8_t code = 0;
    // Up to 16 bytes the code comes from the algorithm alone, and no version byte is fetched.
    // Longer keys use the same version-dependent code as Type2CmdDevAuth.
    if (len <= 16) {
        // The code of the algorithm alone; 16 bytes of data take the fixed header.
        switch (symmAlg) {
        case KV_SYMM_SM1:
            code = 0;
            break;
        case KV_SYMM_SSF33:
            code = 1;
            break;
        case KV_SYMM_SM4:
            code = 2;
            break;
        default:
            return KV_T2_ERR_PARAM;
        }
    } else {
        uint8_t version = 0;
        KvResult rc = VersionByte(slot, &version);
        if (rc != 0)
            return rc;
        if ((rc = Type2DevAuthCode(symmAlg, version, &code)) != 0)
            return rc;
    }
    // An SM4 key of 16 bytes goes out with the header 80 12 00 FF, one of 8 bytes with 84 12 00
    // 02. At 16 bytes the code is not sent, yet an unknown algorithm has already been refused
    // above.
    bool fixed = len == 16;
    Apdu a(fixed ? 0x80 : 0x84, 0x12, 0x00, fixed ? 0xFF : code, Apdu::kExtended);
    a.Bytes(key, len);
    return Send(slot, kSecure, a, nullptr);
}

KvResult Type2CmdGetPinInfo(uint32_t slot, uint16_t app, uint32_t pinType, Type2PinInfo *out)
{
    if (!out || (pinType != 1 && pinType != 2))
        return KV_T2_ERR_PARAM;
    // PIN type 1 is sent as 1 and type 2 as 0.
    Apdu a(0x80, 0x14, 0x00, pinType == 1 ? 1 : 0, Apdu::kExtended);
    a.U16(app);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    return rc != 0 ? rc : ReadPinInfo(answer, 0, out);
}

KvResult Type2CmdGetDevKeyInfo(uint32_t slot, uint32_t value, Type2PinInfo *out)
{
    if (!out)
        return KV_T2_ERR_PARAM;
    Apdu a = Apdu::Tlv(0xE3, false, Apdu::kExtended);
    a.U32(value);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    // Two bytes precede the counters in this answer, unlike that of Type2CmdGetPinInfo.
    return rc != 0 ? rc : ReadPinInfo(answer, 2, out);
}

KvResult Type2CmdClearSecureState(uint32_t slot, uint16_t app)
{
    Apdu a(0x80, 0x1C, 0x00, 0x00, Apdu::kExtended);
    a.U16(app);
    return Send(slot, kPlain, a, nullptr);
}

// Fills buf piece by piece, plain or secure as asked. When a later piece fails, the earlier ones
// are already in buf, so the contents count only if 0 is returned.
KvResult Type2GetRandom(uint32_t slot, uint32_t secure, uint8_t *buf, uint32_t count)
{
    if (!buf)
        return KV_T2_ERR_PARAM;
    Type2DevInfo info;
    KvResult rc = Type2CopyDevInfo(slot, &info);
    if (rc != 0)
        return rc;
    // No single answer may exceed the answer buffer, whatever the device says.
    uint32_t limit = info.maxAnswer < KV_T2_BUFFER_SIZE ? info.maxAnswer : KV_T2_BUFFER_SIZE;
    uint32_t done = 0;
    do {
        uint32_t want = count - done;
        // With a limit of 4096, a request for 5000 bytes goes out as 2048 and then 2952.
        uint32_t ask = want <= limit ? want : 2048;
        if (ask > want)
            ask = want;
        Apdu a(0x80, 0x50, 0x00, 0x00, Apdu::kExtended);
        a.Finish();
        a.SetExpected(uint16_t(ask));
        Answer answer;
        answer.len = sizeof(answer.data);
        rc = secure ? Type2SendSecure(slot, 0, 0, a.Data(), a.Length(), answer.data, &answer.len)
                    : Type2SendPlain(slot, 0, 0, a.Data(), a.Length(), answer.data, &answer.len);
        if (rc != 0)
            return rc;
        // A short answer is an error and not a partial success, since the rest of the piece would
        // hold no random bytes.
        if (answer.len != ask)
            return KV_ERR_INVALID_DATA;
        memcpy(buf + done, answer.data, ask);
        done += ask;
    } while (done < count);
    return 0;
}

KvResult Type2CmdSetMediaId(uint32_t slot, const uint8_t *id, uint32_t len)
{
    if (!id || len == 0 || len > 253)
        return KV_T2_ERR_PARAM;
    Apdu a = Apdu::Tlv(0xD0, false, Apdu::kShort);
    a.Bytes(id, len);
    return Send(slot, kSecure, a, nullptr);
}

KvResult Type2CmdWriteExtData(uint32_t slot, const uint8_t *data, uint32_t len)
{
    // Empty data is refused because the same command without data is the one Type2CmdClearExtData
    // sends.
    if (!data || len == 0)
        return KV_T2_ERR_PARAM;
    Apdu a = Apdu::Tlv(0xE0, false, Apdu::kExtended);
    a.Bytes(data, len);
    return Send(slot, kSecure, a, nullptr);
}

KvResult Type2CmdClearExtData(uint32_t slot)
{
    Apdu a = Apdu::Tlv(0xE0, false, Apdu::kExtended);
    return Send(slot, kSecure, a, nullptr);
}

KvResult Type2CmdGetRemoteAuth(uint32_t slot, uint16_t app, const uint8_t *value, uint32_t len, uint8_t *out,
                               uint32_t *ioOutLen, uint8_t extra[64])
{
    // The two fields add 10 bytes around value, 7 for C0 and 3 for the head of C1, so a value of
    // 245 bytes fills the 255 a short command can carry.
    if ((!value && len) || !ioOutLen || !extra || len + 10 >= 256)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x3B, 0x02, 0x00, Apdu::kShort);
    a.U8(0xC0), a.U16(4), a.U16(app), a.U16(0);
    a.U8(0xC1), a.U16(uint16_t(len)), a.Bytes(value, len);
    Answer answer;
    KvResult rc = Send(slot, kSecure, a, &answer);
    if (rc != 0)
        return rc;
    // Six bytes are only the tags and lengths of the two fields, so nothing of use fits in so few.
    if (answer.len <= 6)
        return KV_T2_ERR_ANSWER;
    Reader r(answer.data, answer.len);
    if (r.U8() != 0xC0)
        return KV_T2_ERR_ANSWER;
    uint16_t c0 = r.U16();
    const uint8_t *c0Value = r.Take(c0);
    // C1 carries 0x84 bytes: a u32, the 64 bytes handed out, 64 more.
    bool c1 = r.U8() == 0xC1 && r.U16() == 0x84;
    // The reads run on without a check each; the test below judges them together, before any
    // output is written. Done also refuses bytes left over after C1.
    r.Take(4);
    const uint8_t *tail = r.Take(64);
    r.Take(64);
    if (!c0Value || !c1 || !tail || !r.Done())
        return KV_T2_ERR_ANSWER;
    rc = KvGetReturnData(c0Value, c0, out, ioOutLen);
    // extra is written only when the C0 value was handed out, so a failed call leaves it as it
    // was.
    if (rc == 0)
        memcpy(extra, tail, 64);
    return rc;
}

KvResult Type2CmdRemoteUnblock(uint32_t slot, uint16_t app, uint32_t hashAlg, const uint8_t *value1,
                               uint32_t len1, const uint8_t *value2, uint32_t len2)
{
    // Each value's length travels in 16 bits, hence the limit of 0xFFFF.
    if ((!value1 && len1) || (!value2 && len2) || len1 > 0xFFFF || len2 > 0xFFFF)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x3B, 0x03, Type2HashCode(hashAlg), Apdu::kExtended);
    a.U8(0xC0), a.U16(4), a.U16(app), a.U16(0);
    a.U8(0xC1), a.U16(uint16_t(len1)), a.Bytes(value1, len1);
    a.U8(0xC2), a.U16(uint16_t(len2)), a.Bytes(value2, len2);
    return Send(slot, kSecure, a, nullptr);
}

// Hands out what DevSlotGetStatus reports for the slot; no command is built here.
KvResult Type2CmdReset(uint32_t slot, uint8_t *out, uint32_t *ioLen)
{
    if (!ioLen)
        return KV_T2_ERR_PARAM;
    uint8_t status[2048];
    uint32_t len = sizeof(status);
    KvResult rc = DevSlotGetStatus(slot, status, &len);
    if (rc != 0)
        return rc;
    // Checked before the copy, which would otherwise read past status.
    if (len > sizeof(status))
        return KV_T2_ERR_ANSWER;
    return KvGetReturnData(status, len, out, ioLen);
}

KvResult Type2ReadVidPid(uint32_t slot, uint16_t *vid, uint16_t *pid)
{
    if (!vid || !pid)
        return KV_T2_ERR_PARAM;
    *vid = 0, *pid = 0;
    // The property packs both numbers, vendor in the upper half: 0x12345678 gives vid 0x1234 and
    // pid 0x5678. Both outputs are already 0 if the lookup fails.
    uint32_t vidPid = 0, size = sizeof(vidPid);
    KvResult rc = DevSlotGetProp(slot, kSlotPropVidPid, &vidPid, &size);
    if (rc != 0)
        return rc;
    *vid = uint16_t(vidPid >> 16);
    *pid = uint16_t(vidPid);
    return 0;
}
