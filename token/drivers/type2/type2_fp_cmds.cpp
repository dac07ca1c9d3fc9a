// Fingerprint commands (family 80 57).
#include "drivers/type2/type2_internal.h"

using namespace kv::type2;

namespace {

constexpr uint32_t kEntrySize = 17; // id byte and 16 alias bytes
// Ten entries make a group of 1 + 10 * 17 = 171 bytes, which still fits the single length byte in
// front of it.
constexpr uint32_t kMaxEntries = 10;

// Every command built here starts its data with app and then who. Callers append their own fields
// afterwards, so the order of their calls is the layout of the command.
Apdu FpCommand(uint8_t p1, uint8_t p2, uint16_t app, uint8_t who)
{
    Apdu a(0x80, 0x57, p1, p2, Apdu::kShort);
    a.U16(app);
    a.U8(who);
    return a;
}

} // namespace

KvResult Type2CmdFpList(uint32_t slot, uint16_t app, uint8_t who, Type2FpGroup *out, uint32_t *ioCount)
{
    if (!out || !ioCount || *ioCount == 0)
        return KV_T2_ERR_PARAM;
    Apdu a = FpCommand(0x00, 0x81, app, who);
    Answer answer;
    KvResult rc = Send(slot, kSecure, a, &answer);
    if (CardSw(rc) == 0x6A83) {
        // No fingerprints: one empty record of this who; the count stays as it was.
        memset(out, 0, sizeof(*out));
        out->groupId = who;
        return 0;
    }
    if (rc != 0)
        return rc;
    // The shortest list answer is a length byte, the group id and one entry: 1 + 1 + 17 = 19
    // bytes.
    if (answer.len < 19)
        return KV_T2_ERR_ANSWER;
    // Every group is checked before the first record is written.
    uint32_t groups = 0;
    for (uint32_t at = 0; at < answer.len; ++groups) {
        uint32_t l = answer.data[at];
        // l counts the group id and its entries, so it is 18 for one finger and 35 for two, both 1
        // modulo 17. A zero length fails this test, so p[0] below exists. The subtraction cannot
        // wrap, because at is below answer.len.
        if (l > answer.len - at - 1 || l % kEntrySize != 1)
            return KV_T2_ERR_ANSWER;
        if ((l - 1) / kEntrySize > kMaxEntries)
            return KV_T2_ERR_OUT_SMALL;
        at += 1 + l;
    }
    // The caller learns the number of groups needed, and out has not been touched yet.
    if (groups > *ioCount) {
        *ioCount = groups;
        return KV_T2_ERR_OUT_SMALL;
    }
    uint32_t at = 0;
    for (uint32_t g = 0; g < groups; ++g) {
        uint32_t l = answer.data[at];
        const uint8_t *p = answer.data + at + 1;
        Type2FpGroup &rec = out[g];
        memset(&rec, 0, sizeof(rec));
        rec.groupId = p[0];
        rec.count = uint8_t((l - 1) / kEntrySize);
        rec.aliasFlag = 1;
        for (uint32_t e = 0; e < rec.count; ++e) {
            rec.entries[e].id = p[1 + e * kEntrySize];
            memcpy(rec.entries[e].alias, p + 2 + e * kEntrySize, 16);
        }
        at += 1 + l;
    }
    *ioCount = groups;
    return 0;
}

KvResult Type2CmdFpInfo(uint32_t slot, uint16_t app, uint8_t who, uint32_t extended, Type2FpInfo *out)
{
    if (!out)
        return KV_T2_ERR_PARAM;
    Apdu a = FpCommand(0x01, 0x00, app, who);
    a.U8(extended ? 3 : 0);
    Answer answer;
    KvResult rc = Send(slot, kSecure, a, &answer);
    if (rc != 0)
        return rc;
    // The answer is two 16-bit words and a state byte. Nothing is stored unless the length is
    // exact, so out keeps its old content on failure.
    if (answer.len != 5)
        return KV_T2_ERR_ANSWER;
    Reader r(answer.data, answer.len);
    out->first = r.U16();
    out->second = r.U16();
    out->state = r.U8() ? 2 : 0;
    return 0;
}

KvResult Type2CmdFpEnrol(uint32_t slot, uint16_t app, uint8_t who, uint8_t index, const char *name,
                         uint16_t valueA, uint16_t valueB, uint32_t extension, uint16_t valueC)
{
    // Looking at 17 bytes is enough to tell a full 16-byte name from a longer one. An empty name
    // passes and goes out as 16 zeros.
    uint32_t n = name ? uint32_t(strnlen(name, 17)) : 0;
    if (!name || n > 16)
        return KV_T2_ERR_PARAM;
    // P2 and the tail belong together: P2 is 0 when valueC ends the data, and 1 when the data
    // stops at valueB.
    Apdu a = FpCommand(0x02, extension ? 0x00 : 0x01, app, who);
    a.U8(index);
    a.Bytes(name, n);
    a.Zeros(16 - n);
    a.U16(valueA), a.U16(valueB);
    if (extension)
        a.U16(valueC);
    return Send(slot, kSecure, a, nullptr);
}

KvResult Type2CmdFpVerify(uint32_t slot, uint16_t app, uint8_t who, uint32_t longForm)
{
    if (longForm) {
        Apdu a = FpCommand(0x03, 0x02, app, who);
        a.U8(0), a.U8(0);
        KvResult rc = Send(slot, kSecure, a, nullptr);
        // Only 6A86, the ISO 7816 word for a wrong P1 or P2, leads on to the short form. Any other
        // result is final, so one call does not start two verifications.
        if (CardSw(rc) != 0x6A86)
            return rc;
    }
    Apdu a = FpCommand(0x03, 0x01, app, who);
    return Send(slot, kSecure, a, nullptr);
}

KvResult Type2CmdFpDelete(uint32_t slot, uint16_t app, uint8_t who, uint8_t index)
{
    // Index 0xFF selects the form without an index byte; P2 and the data length must change
    // together.
    Apdu a = FpCommand(0x04, index == 0xFF ? 0x00 : 0x01, app, who);
    if (index != 0xFF)
        a.U8(index);
    return Send(slot, kSecure, a, nullptr);
}

KvResult Type2CmdFpEnrolStatus(uint32_t slot)
{
    Apdu a(0x80, 0x57, 0x05, 0x00, Apdu::kShort);
    return Send(slot, kPlain, a, nullptr);
}

KvResult Type2CmdFpSetText(uint32_t slot, uint16_t app, uint8_t who, const char *text)
{
    uint32_t n = text ? uint32_t(strnlen(text, 17)) : 0;
    if (!text || n > 16)
        return KV_T2_ERR_PARAM;
    // A 17-byte field: the header and the bytes sent agree.
    Apdu a = FpCommand(0x0B, 0x01, app, who);
    a.Bytes(text, n);
    a.Zeros(17 - n);
    return Send(slot, kPlain, a, nullptr);
}

KvResult Type2CmdFpVerifyCached(uint32_t slot, uint16_t app, uint8_t index, uint32_t hashAlg,
                                const uint8_t value[24])
{
    if (!value)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x57, 0x0D, 0x00, Apdu::kShort);
    a.U16(app);
    a.U8(index), a.U8(Type2HashCode(hashAlg));
    a.Bytes(value, 24);
    KvResult rc = Send(slot, kSecure, a, nullptr);
    // Both words become one code, by which DrvFpVerifyCached knows that it has to drop the cached
    // value.
    switch (CardSw(rc)) {
    case 0x6A83:
    case 0x6A8C:
        return KV_T2_ERR_NO_FP_VALUE;
    case 0x6300:
        return KV_T2_ERR_FP_BLOCKED;
    default:
        return rc;
    }
}
