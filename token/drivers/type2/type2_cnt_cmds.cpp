// Container, certificate and key-object commands.
#include "drivers/type2/type2_internal.h"

using namespace kv::type2;

namespace {

// Builds the shared form of the commands that address a container by name: the application id,
// then the name bytes with no count in front. A name for which NameLength gives 0 is refused
// before anything is sent. The answer may be null, as the delete command passes it.
KvResult NamedCommand(uint32_t slot, uint8_t ins, uint16_t app, const char *name, Answer *answer)
{
    uint32_t n = NameLength(name);
    if (!n)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, ins, 0x00, 0x00, Apdu::kExtended);
    a.U16(app);
    a.Bytes(name, n);
    return Send(slot, kPlain, a, answer);
}

// The id is the first two answer bytes, high byte first: 0x01 0x02 gives 0x0102. Further bytes are
// ignored, and *cnt is written only on success.
KvResult ReadId(uint32_t slot, uint8_t ins, uint16_t app, const char *name, uint16_t *cnt)
{
    Answer answer;
    KvResult rc = NamedCommand(slot, ins, app, name, &answer);
    if (rc != 0)
        return rc;
    if (answer.len < 2)
        return KV_T2_ERR_ANSWER;
    *cnt = uint16_t(answer.data[0] << 8 | answer.data[1]);
    return 0;
}

// Guards the create, read, write and delete key-object commands, so a kind outside 1 to 6 is
// refused without reaching the card.
bool GoodKind(uint8_t kind) { return kind >= 1 && kind <= 6; }

} // namespace

// Tries to create and falls back to opening, so the caller gets an id whether or not the name was
// taken; *existed tells the two cases apart.
KvResult Type2CmdCreateCntEx(uint32_t slot, uint16_t app, const char *name, uint16_t *cnt, bool *existed)
{
    if (!cnt || !existed)
        return KV_T2_ERR_PARAM;
    KvResult rc = ReadId(slot, 0x40, app, name, cnt);
    // A container of that name exists already: the open command gives its id.
    *existed = CardSw(rc) == 0x6E02;
    // The open's result replaces the failed create's, so an existing container counts as success.
    // If the open fails too, its error is returned while *existed stays true.
    if (*existed)
        rc = ReadId(slot, 0x42, app, name, cnt);
    return rc;
}

// Drops the existed answer: a caller that must know whether the container is new has to use
// Type2CmdCreateCntEx.
KvResult Type2CmdCreateCnt(uint32_t slot, uint16_t app, const char *name, uint16_t *cnt)
{
    bool existed = false;
    return Type2CmdCreateCntEx(slot, app, name, cnt, &existed);
}

KvResult Type2CmdOpenCnt(uint32_t slot, uint16_t app, const char *name, uint16_t *cnt)
{
    if (!cnt)
        return KV_T2_ERR_PARAM;
    return ReadId(slot, 0x42, app, name, cnt);
}

KvResult Type2CmdEnumCnt(uint32_t slot, uint16_t app, char *names, uint32_t *ioLen)
{
    if (!ioLen)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x46, 0x00, 0x00, Apdu::kExtended);
    a.U16(app);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    // This status is turned into a successful empty list, a single NUL byte. A walk that stops at
    // an empty name, as in DrvCntList, then ends at once.
    if (CardSw(rc) == 0x6A94) {
        static const char kNul = 0;
        return KvGetReturnData(&kNul, 1, names, ioLen);
    }
    if (rc != 0)
        return rc;
    // The last byte must be NUL so that every name in the list is terminated inside the answer. An
    // answer without data is an error, not an empty list.
    if (answer.len == 0 || answer.data[answer.len - 1] != 0)
        return KV_T2_ERR_ANSWER;
    return KvGetReturnData(answer.data, answer.len, names, ioLen);
}

// The command carries no container id, so it takes whichever container bears the name at that
// moment; DeleteWhole compares ids beforehand.
KvResult Type2CmdDeleteCnt(uint32_t slot, uint16_t app, const char *name)
{
    return NamedCommand(slot, 0x48, app, name, nullptr);
}

KvResult Type2CmdGetCntInfo(uint32_t slot, uint16_t app, const char *name, Type2CntInfo *out)
{
    if (!out)
        return KV_T2_ERR_PARAM;
    Answer answer;
    KvResult rc = NamedCommand(slot, 0x4A, app, name, &answer);
    if (rc != 0)
        return rc;
    // Eleven bytes, or nineteen with the two further words.
    if (answer.len != 11 && answer.len != 19)
        return KV_T2_ERR_ANSWER;
    // The length check above makes these reads exact: 1 + 4 + 4 + 1 + 1 = 11 bytes, and two more
    // words make 19.
    Reader r(answer.data, answer.len);
    // Clearing first leaves extra1 and extra2 at 0 for the eleven-byte form. On the error returns
    // above, *out is untouched.
    memset(out, 0, sizeof(*out));
    out->byte0 = r.U8();
    out->signKey = r.U32();
    out->exchKey = r.U32();
    out->signCert = r.U8();
    out->exchCert = r.U8();
    if (answer.len == 19) {
        out->extra1 = r.U32();
        out->extra2 = r.U32();
    }
    return 0;
}

// The key type flag, the four-byte length and the certificate all travel in the command body,
// whereas the export command carries the flag in its first parameter byte.
KvResult Type2CmdImportCert(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t keyType, const uint8_t *cert,
                            uint32_t len)
{
    if (!cert || len == 0)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x4C, 0x00, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    a.U8(KeyTypeFlag(keyType));
    a.U32(len);
    a.Bytes(cert, len);
    return Send(slot, kPlain, a, nullptr);
}

KvResult Type2CmdExportCert(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t keyType, uint8_t *out,
                            uint32_t *ioLen)
{
    if (!ioLen)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x4E, KeyTypeFlag(keyType), 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    if (rc != 0)
        return rc;
    Reader r(answer.data, answer.len);
    uint32_t n = r.U32();
    // The answer is a four-byte count and then the certificate, and the two must agree exactly: a
    // count of 500 needs an answer of 504 bytes. Ok() covers an answer too short to hold the
    // count.
    if (!r.Ok() || n != r.Left())
        return KV_T2_ERR_ANSWER;
    return KvGetReturnData(answer.data + 4, n, out, ioLen);
}

KvResult Type2CmdGetKeyObjLens(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t lengths[6])
{
    if (!lengths)
        return KV_T2_ERR_PARAM;
    Apdu a = Apdu::Tlv(0xE6, false, Apdu::kShort);
    a.Ids(app, cnt);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    if (rc != 0)
        return rc;
    // Seven words of four bytes: one leading word, read and dropped below, then the six lengths.
    // The exact check keeps lengths unwritten on a malformed answer.
    if (answer.len != 28)
        return KV_T2_ERR_ANSWER;
    Reader r(answer.data, answer.len);
    r.U32();
    for (int k = 0; k < 6; ++k)
        lengths[k] = r.U32();
    return 0;
}

// Only the kind is checked here; the size and the three rights words go to the card as given.
KvResult Type2CmdCreateKeyObj(uint32_t slot, uint16_t app, uint16_t cnt, uint8_t kind, uint32_t size,
                              uint32_t rights1, uint32_t rights2, uint32_t rights3)
{
    if (!GoodKind(kind))
        return KV_T2_ERR_PARAM;
    Apdu a = Apdu::Tlv(0xE5, false, Apdu::kShort);
    a.Ids(app, cnt);
    a.U8(kind), a.U32(size), a.U32(rights1), a.U32(rights2), a.U32(rights3);
    return Send(slot, kPlain, a, nullptr);
}

KvResult Type2CmdReadKeyObj(uint32_t slot, uint16_t app, uint16_t cnt, uint8_t kind, uint32_t length,
                            uint8_t *out, uint32_t *ioLen)
{
    if (!GoodKind(kind) || !ioLen)
        return KV_T2_ERR_PARAM;
    Apdu a = Apdu::Tlv(0xE7, false, Apdu::kShort);
    a.Ids(app, cnt);
    a.U8(kind), a.U32(length);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    if (rc != 0)
        return rc;
    // Three bytes or fewer cannot hold the four-byte header. This case has its own error code,
    // apart from the one for a count that does not match.
    if (answer.len <= 3)
        return KV_T2_ERR_KEYOBJ_SHORT;
    // The header counts the object bytes that follow it.
    Reader r(answer.data, answer.len);
    if (r.U32() != r.Left())
        return KV_T2_ERR_ANSWER;
    return KvGetReturnData(answer.data + 4, answer.len - 4, out, ioLen);
}

KvResult Type2CmdWriteKeyObj(uint32_t slot, uint16_t app, uint16_t cnt, uint8_t kind, const uint8_t *data,
                             uint32_t len)
{
    // Null data is accepted only with a length of 0, which sends a write with no object bytes. The
    // command has no offset field, so a caller cannot use it to address part of an object.
    if (!GoodKind(kind) || (!data && len))
        return KV_T2_ERR_PARAM;
    Apdu a = Apdu::Tlv(0xE8, true, Apdu::kExtended);
    a.Ids(app, cnt);
    a.U8(kind), a.U32(len);
    a.Bytes(data, len);
    return Send(slot, kPlain, a, nullptr);
}

KvResult Type2CmdDeleteKeyObj(uint32_t slot, uint16_t app, uint16_t cnt, uint8_t kind)
{
    if (!GoodKind(kind))
        return KV_T2_ERR_PARAM;
    Apdu a = Apdu::Tlv(0xE9, false, Apdu::kShort);
    a.Ids(app, cnt);
    a.U8(kind), a.U8(0);
    KvResult rc = Send(slot, kPlain, a, nullptr);
    // This one status counts as success, so a caller clearing a key object need not treat it as a
    // failure. Every other error is passed on.
    return CardSw(rc) == 0x6A93 ? 0 : rc;
}
