// Application and file commands.
#include "drivers/type2/type2_internal.h"

using namespace kv::type2;

namespace {

// A NUL-separated name list must end inside the answer with its terminator.
KvResult ReturnNames(const Answer &a, char *names, uint32_t *ioLen)
{
    // The length test has to come first: with an empty answer, the index len - 1 would wrap and
    // read far outside the buffer. Because the last byte must be NUL, whoever walks the names
    // later finds an end inside the data.
    if (a.len == 0 || a.data[a.len - 1] != 0)
        return KV_T2_ERR_ANSWER;
    return KvGetReturnData(a.data, a.len, names, ioLen);
}

// A list without names is one NUL byte with length 1. It goes through the same KvGetReturnData
// call as a real list, so the caller's buffer and length are handled alike in both cases.
KvResult EmptyList(char *names, uint32_t *ioLen)
{
    static const char kNul = 0;
    return KvGetReturnData(&kNul, 1, names, ioLen);
}

// The order of these calls is the layout on the wire, shared by both create commands. The name and
// PIN fields go out at full width whatever the length of their content, so the caller must have
// zeroed the unused tail of each.
void PutDesc(Apdu &a, const Type2AppDesc *d)
{
    a.Bytes(d->name, sizeof(d->name));
    a.Bytes(d->soPin, sizeof(d->soPin));
    a.U32(d->soRetries);
    a.Bytes(d->userPin, sizeof(d->userPin));
    a.U32(d->userRetries);
    a.U32(d->createRights);
    a.U8(d->byteA), a.U8(d->byteB), a.U16(d->valueC);
}

// File names live in 32-byte fields of the file records.
constexpr uint32_t kFileNameMax = 32;

} // namespace

// The description carries both PINs. The two create commands are sent with kSecure, while the
// other commands here use kPlain.
KvResult Type2CmdCreateApp(uint32_t slot, const Type2AppDesc *desc)
{
    if (!desc)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x20, 0x00, 0x00, Apdu::kExtended);
    PutDesc(a, desc);
    return Send(slot, kSecure, a, nullptr);
}

// The body is the one of the plain create command with two 32-bit words appended, so a change in
// PutDesc moves the position of these words too.
KvResult Type2CmdCreateAppEx(uint32_t slot, const Type2AppDesc *desc, uint32_t valueA, uint32_t valueB)
{
    if (!desc)
        return KV_T2_ERR_PARAM;
    Apdu a = Apdu::Tlv(0xE4, false, Apdu::kShort);
    PutDesc(a, desc);
    a.U32(valueA), a.U32(valueB);
    return Send(slot, kSecure, a, nullptr);
}

KvResult Type2CmdEnumApps(uint32_t slot, char *names, uint32_t *ioLen)
{
    if (!ioLen)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x22, 0x00, 0x00, Apdu::kExtended);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    // Status 6A88 is taken as "no applications" and becomes a successful empty list. Any other
    // failure reaches the caller unchanged.
    if (CardSw(rc) == 0x6A88)
        return EmptyList(names, ioLen);
    return rc != 0 ? rc : ReturnNames(answer, names, ioLen);
}

KvResult Type2CmdDeleteApp(uint32_t slot, const char *name)
{
    // A length of 0 is how a refused name shows up, so the command is not sent for one.
    uint32_t n = NameLength(name);
    if (!n)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x24, 0x00, 0x00, Apdu::kExtended);
    a.Bytes(name, n);
    return Send(slot, kPlain, a, nullptr);
}

KvResult Type2CmdOpenApp(uint32_t slot, const char *name, Type2OpenRecord *out)
{
    uint32_t n = NameLength(name);
    if (!n || !out)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x26, 0x00, 0x00, Apdu::kExtended);
    a.Bytes(name, n);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    if (rc != 0)
        return rc;
    // The fixed part is 4 + 1 + 1 + 2 + 2 = 10 bytes. Longer answers are accepted, and out stays
    // untouched until this check has passed.
    if (answer.len < 10)
        return KV_T2_ERR_ANSWER;
    Reader r(answer.data, answer.len);
    memset(out, 0, sizeof(*out));
    out->word0 = r.U32();
    out->byte4 = r.U8();
    out->byte5 = r.U8();
    out->value6 = r.U16();
    out->appId = r.U16();
    // An answer of exactly 11 bytes sets longAnswer but has no index 11, so byte11 keeps the 0
    // from the memset. From 12 bytes on, byte11 is filled as well.
    out->longAnswer = answer.len > 10 ? 1 : 0;
    // Byte 11 is only taken when the answer holds it.
    if (answer.len > 11)
        out->byte11 = answer.data[11];
    return 0;
}

KvResult Type2CmdCloseApp(uint32_t slot, uint16_t app)
{
    Apdu a(0x80, 0x28, 0x00, 0x00, Apdu::kExtended);
    a.U16(app);
    return Send(slot, kPlain, a, nullptr);
}

KvResult Type2CmdCreateFile(uint32_t slot, uint16_t app, uint32_t longNames, const char *name, uint32_t size,
                            uint32_t readRights, uint32_t writeRights)
{
    uint32_t n = NameLength(name, kFileNameMax);
    if (!n)
        return KV_T2_ERR_PARAM;
    // The application id travels in the two parameter bytes, high byte first: 0x1234 gives 0x12
    // and 0x34.
    Apdu a(0x80, 0x30, uint8_t(app >> 8), uint8_t(app), Apdu::kExtended);
    a.Bytes(name, n);
    // The name field is padded to a fixed 32 or 64 bytes: a 5-character name gets 27 or 59 zeros.
    // The 32-character limit on the name keeps this subtraction from wrapping.
    a.Zeros((longNames ? 64 : 32) - n);
    a.U32(size), a.U32(readRights), a.U32(writeRights);
    return Send(slot, kPlain, a, nullptr);
}

KvResult Type2CmdDeleteFile(uint32_t slot, uint16_t app, const char *name)
{
    uint32_t n = NameLength(name, kFileNameMax);
    if (!n)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x32, uint8_t(app >> 8), uint8_t(app), Apdu::kExtended);
    a.Bytes(name, n);
    return Send(slot, kPlain, a, nullptr);
}

KvResult Type2CmdEnumFiles(uint32_t slot, uint16_t app, char *names, uint32_t *ioLen)
{
    if (!ioLen)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x34, uint8_t(app >> 8), uint8_t(app), Apdu::kExtended);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    // Unlike the application list, no card status is turned into an empty list here; each failure
    // is passed on.
    return rc != 0 ? rc : ReturnNames(answer, names, ioLen);
}

KvResult Type2CmdGetFileInfo(uint32_t slot, uint16_t app, const char *name, Type2FileInfo *out)
{
    uint32_t n = NameLength(name, kFileNameMax);
    if (!n || !out)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x36, uint8_t(app >> 8), uint8_t(app), Apdu::kExtended);
    a.Bytes(name, n);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    if (rc != 0)
        return rc;
    // The three 32-bit words read below make exactly 12 bytes, and any other length is refused.
    // The answer holds no name, so the name in the result is the caller's own.
    if (answer.len != 12)
        return KV_T2_ERR_ANSWER;
    Reader r(answer.data, answer.len);
    memset(out, 0, sizeof(*out));
    memcpy(out->name, name, n);
    out->size = r.U32();
    out->readRights = r.U32();
    out->writeRights = r.U32();
    return 0;
}

namespace {

// The read-file command; its answer goes to out, which has room for any
// answer. A length of 0 asks for the rest of the file, as far as one answer
// holds; any other length bounds the answer.
KvResult ReadFilePiece(uint32_t slot, uint16_t app, const char *name, uint32_t offset, uint16_t len,
                       uint8_t *out, uint32_t *got)
{
    *got = 0;
    uint32_t n = NameLength(name, kFileNameMax);
    if (!n || offset > 0xFFFFFFu)
        return KV_T2_ERR_PARAM;
    // The offset has 24 bits: its top byte goes into the second parameter byte and the low 16 bits
    // into the body. Offset 0x012345 is sent as 0x01 and 0x2345. With that parameter taken, the
    // application id moves into the body.
    Apdu a(0x80, 0x38, 0x00, offset > 0xFFFF ? uint8_t(offset >> 16) : 0, Apdu::kExtended);
    a.U16(app), a.U16(uint16_t(offset)), a.U16(len), a.U16(uint16_t(n));
    a.Bytes(name, n);
    KvResult rc = SendTo(slot, kPlain, a, out, got);
    // More bytes than asked for count as a bad answer. The count is reset, but the bytes are still
    // in out, which is why the in-place caller clears its buffer on failure.
    if (rc == 0 && len != 0 && *got > len) {
        *got = 0;
        return KV_T2_ERR_ANSWER;
    }
    return rc;
}

} // namespace

KvResult Type2CmdReadFile(uint32_t slot, uint16_t app, const char *name, uint32_t offset, uint16_t len,
                          uint8_t *out, uint32_t *ioLen)
{
    if (!ioLen)
        return KV_T2_ERR_PARAM;
    Answer answer;
    // The piece lands in a local answer first, so out needs no room for a full answer and is not
    // written when the read fails.
    KvResult rc = ReadFilePiece(slot, app, name, offset, len, answer.data, &answer.len);
    return rc != 0 ? rc : KvGetReturnData(answer.data, answer.len, out, ioLen);
}

// out must have room for KV_T2_BUFFER_SIZE bytes even when len is small, because the answer is
// received straight into it and a failure clears that whole size.
KvResult Type2CmdReadFileInPlace(uint32_t slot, uint16_t app, const char *name, uint32_t offset, uint16_t len,
                                 uint8_t *out, uint32_t *got)
{
    if (!out || !got)
        return KV_T2_ERR_PARAM;
    KvResult rc = ReadFilePiece(slot, app, name, offset, len, out, got);
    if (rc != 0)
        memset(out, 0, KV_T2_BUFFER_SIZE); // nothing of a refused answer stays
    return rc;
}

KvResult Type2CmdWriteFile(uint32_t slot, uint16_t app, const char *name, uint32_t offset,
                           const uint8_t *data, uint32_t len)
{
    uint32_t n = NameLength(name, kFileNameMax);
    // A null data pointer is accepted with length 0. Length and offset are bounded here because
    // the casts below would silently cut them to 16 and 24 bits.
    if (!n || (!data && len) || len > 0xFFFF || offset > 0xFFFFFFu)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x3A, 0x00, offset > 0xFFFF ? uint8_t(offset >> 16) : 0, Apdu::kExtended);
    a.U16(app), a.U16(uint16_t(offset)), a.U16(uint16_t(n));
    a.Bytes(name, n);
    // The data length follows the name here, directly before the data, whereas the read command
    // places its length ahead of the name.
    a.U16(uint16_t(len));
    a.Bytes(data, len);
    return Send(slot, kPlain, a, nullptr);
}
