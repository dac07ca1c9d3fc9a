// File commands of the type-1 card: select, READ BINARY and UPDATE BINARY in
// pieces of the cached maxima, and the key files with their two records.
#include "fat_internal.h"

#include <string.h>

namespace {

// The highest byte a file command may reach: offsets are 16-bit, and a piece
// past 64 KiB would wrap in P1 P2 onto the start of the file.
constexpr uint32_t kFileLimit = 0x10000;

bool OutsideFile(uint32_t offset, uint32_t len)
{
    // Each operand is bounded before the addition, so the 32-bit sum cannot wrap. Offset 0xFFF0
    // with length 0x10 ends exactly at the limit and passes; length 0x11 is refused.
    return offset > 0xFFFF || len > 0xFFFF || offset + len > kFileLimit;
}

// Writes to the file selected beforehand, cutting the data into pieces the card accepts. There is
// no rollback: when a piece fails, those before it are already on the card.
KvResult UpdateBinaryVia(uint32_t slot, const uint8_t *data, uint32_t offset, uint32_t len, bool keyMaterial)
{
    if (OutsideFile(offset, len))
        return KV_ERR_T1_PARAM;
    if (len == 0)
        return 0;
    uint32_t maxCommand = 0;
    KvResult rc = FatMaxLengths(slot, nullptr, &maxCommand);
    if (rc != 0)
        return rc;
    uint32_t piece = len < maxCommand ? len : maxCommand;
    // One buffer sized for the largest piece serves the whole loop. The 7 covers four head bytes
    // and the three-byte extended length.
    FatWipedBuffer cmd(7 + piece);
    if (!cmd.data())
        return KV_ERR_NO_MEMORY;
    for (uint32_t done = 0; done < len;) {
        // With 600 bytes from offset 0 and a maximum of 256, the pieces are 256, 256 and 88 bytes
        // at offsets 0x0000, 0x0100 and 0x0200, each offset split over P1 and P2.
        uint32_t n = len - done < maxCommand ? len - done : maxCommand;
        uint32_t at =
            FatPutHead(cmd.data(), 0x80, 0xD6, (uint8_t)((offset + done) >> 8), (uint8_t)(offset + done));
        at = FatPutExtLen(cmd.data(), at, n);
        memcpy(cmd.data() + at, data + done, n);
        rc = keyMaterial ? FatSendKeyMaterial(slot, cmd.data(), at + n)
                         : FatSendPlain(slot, cmd.data(), at + n, nullptr, nullptr);
        if (rc != 0)
            return rc;
        done += n;
    }
    return 0;
}

// Stores a big-endian number right-aligned in a fixed width: 01 00 01 in four bytes becomes 00 01
// 00 01. A value that is too long would lose its leading bytes, but FatBuildPubRecord, the one
// caller, refuses exponents over four bytes first.
void PutRight(uint8_t *out, uint32_t width, const uint8_t *value, uint32_t len)
{
    memset(out, 0, width);
    if (len > width) {
        value += len - width;
        len = width;
    }
    memcpy(out + width - len, value, len);
}

// The length is in bytes, so this admits 1024 to 4096 bits. It must be even because the private
// record stores five parts of n / 2 bytes each.
bool RsaLengthOk(uint32_t n) { return n >= 128 && n <= 512 && n % 2 == 0; }

} // namespace

KvResult FatCmdSelectFile(uint32_t slot, uint16_t fileId)
{
    const uint8_t cmd[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, (uint8_t)(fileId >> 8), (uint8_t)fileId};
    return FatSendPlain(slot, cmd, sizeof(cmd), nullptr, nullptr);
}

KvResult FatCmdReadBinary(uint32_t slot, uint32_t offset, uint32_t len, uint8_t *buffer)
{
    if (OutsideFile(offset, len))
        return KV_ERR_T1_PARAM;
    // Nothing to read counts as success before the buffer is checked, so a null buffer is accepted
    // with length 0.
    if (len == 0)
        return 0;
    if (!buffer)
        return KV_ERR_PARAM;
    uint32_t maxReply = 0;
    KvResult rc = FatMaxLengths(slot, &maxReply, nullptr);
    if (rc != 0)
        return rc;
    for (uint32_t done = 0; done < len;) {
        uint32_t n = len - done < maxReply ? len - done : maxReply;
        uint8_t cmd[7];
        uint32_t at = FatPutHead(cmd, 0x80, 0xB0, (uint8_t)((offset + done) >> 8), (uint8_t)(offset + done));
        FatPutExtLen(cmd, at, n);
        // got carries the room in and the received length out, so it is set afresh for each piece.
        // Pieces already read stay in the caller's buffer if a later one fails.
        uint32_t got = n;
        if ((rc = FatSendPlain(slot, cmd, sizeof(cmd), buffer + done, &got)) != 0)
            return rc;
        if (got != n)
            return KV_ERR_T1_REPLY; // a short piece would leave stale bytes in the caller's buffer
        done += n;
    }
    return 0;
}

KvResult FatCmdUpdateBinary(uint32_t slot, const uint8_t *data, uint32_t offset, uint32_t len)
{
    if (len && !data)
        return KV_ERR_PARAM;
    return UpdateBinaryVia(slot, data, offset, len, false);
}

// Builds the public record: a type byte, a 16-bit length, a byte that is 1 for SM2 and 0 for RSA,
// then the key. *outLen is the room on entry and the record's length on success; it is unchanged
// on failure.
KvResult FatBuildPubRecord(const BlkAsymKeyTag *key, uint8_t *out, uint32_t *outLen)
{
    uint32_t n = key->byteLen;
    if (key->algorithm == KV_ASYM_ALG_SM2) {
        if (n != 32 || *outLen < 4 + 2 * n)
            return KV_ERR_SLOT_PARAM;
        out[0] = 0x00;
        // The length field counts bits for SM2, so 256 here, but bytes for RSA. FatParsePubRecord
        // and FatParsePriRecord depend on the same difference.
        FatPutU16(out, 1, 8 * n);
        out[3] = 0x01;
        memcpy(out + 4, key->body.sm2.x, n);
        memcpy(out + 4 + n, key->body.sm2.y, n);
        *outLen = 4 + 2 * n;
        return 0;
    }
    // An RSA record is the four-byte head, the modulus and a four-byte exponent: 264 bytes for a
    // 256-byte modulus.
    if (key->algorithm != KV_ASYM_ALG_RSA || !RsaLengthOk(n) || *outLen < n + 8 ||
        key->body.rsa.pubExpLen > 4)
        return KV_ERR_SLOT_PARAM;
    out[0] = 0x02;
    FatPutU16(out, 1, n);
    out[3] = 0x00;
    memcpy(out + 4, key->body.rsa.modulus, n);
    PutRight(out + 4 + n, 4, key->body.rsa.pubExp, key->body.rsa.pubExpLen);
    *outLen = n + 8;
    return 0;
}

KvResult FatBuildPriRecord(const BlkAsymKeyTag *key, uint8_t *out, uint32_t *outLen)
{
    uint32_t n = key->byteLen;
    if (key->algorithm == KV_ASYM_ALG_SM2) {
        if (n != 32 || *outLen < 4 + n)
            return KV_ERR_SLOT_PARAM;
        out[0] = 0x80;
        FatPutU16(out, 1, 8 * n);
        out[3] = 0x01;
        memcpy(out + 4, key->body.sm2.d, n);
        *outLen = 4 + n;
        return 0;
    }
    // n is known to be even at this point, so 5 * n / 2 is exact: a 256-byte modulus needs 4 + 640
    // = 644 bytes.
    if (key->algorithm != KV_ASYM_ALG_RSA || !RsaLengthOk(n) || *outLen < 4 + 5 * n / 2)
        return KV_ERR_SLOT_PARAM;
    out[0] = 0x85;
    FatPutU16(out, 1, n);
    out[3] = 0x00;
    // The order of the parts is the record format; FatParsePriRecord lists them in the same order
    // and both must change together.
    const uint8_t *parts[5] = {key->body.rsa.prime1, key->body.rsa.prime2, key->body.rsa.exponent1,
                               key->body.rsa.exponent2, key->body.rsa.coefficient};
    for (uint32_t i = 0; i < 5; ++i)
        memcpy(out + 4 + i * (n / 2), parts[i], n / 2);
    *outLen = 4 + 5 * n / 2;
    return 0;
}

// Reads the record FatBuildPubRecord writes. Byte 3 tells SM2 from RSA, and byte 0 is not
// examined. All checks come before the first write, so a refused record leaves the key as it was.
// Bytes after the record are ignored, and used tells the caller where it ended.
KvResult FatParsePubRecord(const uint8_t *rec, uint32_t len, BlkAsymKeyTag *key, uint32_t *used)
{
    if (!rec || len < 4)
        return KV_ERR_T1_REPLY;
    uint32_t field = FatGetU16(rec + 1);
    if (rec[3] == 0x01) {
        if (field != 256 || len < 4 + 64)
            return KV_ERR_T1_REPLY;
        key->algorithm = KV_ASYM_ALG_SM2;
        key->byteLen = 32;
        memcpy(key->body.sm2.x, rec + 4, 32);
        memcpy(key->body.sm2.y, rec + 36, 32);
        if (used)
            *used = 4 + 64;
        return 0;
    }
    if (field < 128 || field > 512)
        return KV_ERR_GENERAL;
    if (len < 4 + field + 4)
        return KV_ERR_T1_REPLY;
    key->algorithm = KV_ASYM_ALG_RSA;
    key->byteLen = field;
    // The whole field is cleared first so that a shorter modulus leaves no bytes of an earlier key
    // behind it.
    memset(key->body.rsa.modulus, 0, sizeof(key->body.rsa.modulus));
    memcpy(key->body.rsa.modulus, rec + 4, field);
    const uint8_t *e = rec + 4 + field;
    uint32_t skip = 0;
    // Undoes the right alignment: 00 01 00 01 skips one byte and gives 01 00 01 with length 3.
    // Four zero bytes give length 0.
    while (skip < 4 && e[skip] == 0)
        ++skip;
    memset(key->body.rsa.pubExp, 0, sizeof(key->body.rsa.pubExp));
    memcpy(key->body.rsa.pubExp, e + skip, 4 - skip);
    key->body.rsa.pubExpLen = 4 - skip;
    if (used)
        *used = 4 + field + 4;
    return 0;
}

// Fills the private fields only. Unlike FatParsePubRecord it sets neither algorithm nor byteLen,
// so the caller has to provide those.
KvResult FatParsePriRecord(const uint8_t *rec, uint32_t len, BlkAsymKeyTag *key)
{
    if (!rec || len < 5)
        return KV_ERR_T1_REPLY;
    uint32_t field = FatGetU16(rec + 1);
    if (rec[3] == 0x01) {
        if (field != 256 || len < 4 + 32)
            return KV_ERR_T1_REPLY;
        memcpy(key->body.sm2.d, rec + 4, 32);
        return 0;
    }
    if (!RsaLengthOk(field))
        return KV_ERR_GENERAL;
    if (rec[4] == 0x82) {
        // d in place of the CRT parts: 82, a two-byte length, the value.
        if (len < 7)
            return KV_ERR_T1_REPLY;
        uint32_t dLen = FatGetU16(rec + 5);
        if (dLen > field || len < 7 + dLen)
            return KV_ERR_T1_REPLY;
        memset(key->body.rsa.privExp, 0, sizeof(key->body.rsa.privExp));
        memcpy(key->body.rsa.privExp, rec + 7, dLen);
        return 0;
    }
    uint32_t half = field / 2;
    if (len < 4 + 5 * half)
        return KV_ERR_T1_REPLY;
    uint8_t *parts[5] = {key->body.rsa.prime1, key->body.rsa.prime2, key->body.rsa.exponent1,
                         key->body.rsa.exponent2, key->body.rsa.coefficient};
    for (uint32_t i = 0; i < 5; ++i)
        memcpy(parts[i], rec + 4 + i * half, half);
    return 0;
}

KvResult FatCmdWritePriKey(uint32_t slot, uint16_t fileId, const BlkAsymKeyTag *key)
{
    if (!key)
        return KV_ERR_PARAM;
    // Room for the largest record, a 512-byte modulus: 4 + 1280 = 1284 bytes.
    FatWipedBuffer record(4 + 5 * 512 / 2);
    if (!record.data())
        return KV_ERR_NO_MEMORY;
    uint32_t len = record.size();
    // The record is built before the file is selected, so an unsuitable key is refused without a
    // card command.
    KvResult rc = FatBuildPriRecord(key, record.data(), &len);
    if (rc != 0)
        return rc;
    if ((rc = FatSelectKeyFile(slot, fileId)) != 0)
        return rc;
    return UpdateBinaryVia(slot, record.data(), 0, len, true);
}

KvResult FatCmdWritePubKey(uint32_t slot, uint16_t fileId, const BlkAsymKeyTag *key)
{
    if (!key)
        return KV_ERR_PARAM;
    uint8_t record[512 + 8];
    uint32_t len = sizeof(record);
    KvResult rc = FatBuildPubRecord(key, record, &len);
    if (rc != 0)
        return rc;
    // The update command carries an offset but no file id, so the key file has to be selected
    // before the write.
    if ((rc = FatSelectKeyFile(slot, fileId)) != 0)
        return rc;
    return UpdateBinaryVia(slot, record, 0, len, false);
}

KvResult FatCmdReadPubKey(uint32_t slot, uint16_t fileId, uint32_t keySize, BlkAsymKeyTag *key)
{
    if (!key)
        return KV_ERR_PARAM;
    uint32_t readLen = 0;
    // Several key sizes share one read length: an SM2 record takes 68 bytes and a 128-byte RSA
    // record 136, yet 264 are read for both. FatCmdReadBinary refuses short pieces, so the file
    // must deliver the full length even when the record is smaller.
    switch (keySize) {
    case 32:
    case 128:
    case 256:
        readLen = 264;
        break;
    case 512:
        readLen = 520;
        break;
    default:
        return KV_ERR_SLOT_PARAM;
    }
    KvResult rc = FatSelectKeyFile(slot, fileId);
    if (rc != 0)
        return rc;
    uint8_t record[520];
    if ((rc = FatCmdReadBinary(slot, 0, readLen, record)) != 0)
        return rc;
    // keySize chose only how much to read; the algorithm and length stored in the key come from
    // the record.
    return FatParsePubRecord(record, readLen, key, nullptr);
}
