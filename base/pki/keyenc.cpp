// Public and private keys between the key record and their DER forms, and
// the SubjectPublicKeyInfo readers.
#include <cstring>

#include "kvbase.h"
#include "pki/ber_read.h"

namespace {

// Converts key records to DER and back. RSA public keys are a SEQUENCE of two INTEGERs, SM2 and
// other curve keys an uncompressed point; private keys are an RSA SEQUENCE or, for SM2, a single
// INTEGER. The two SubjectPublicKeyInfo readers find the algorithm and the BIT STRING, one in a
// tree and one in flat bytes, and both finish in KvDerDecodePubKeyEx. Values in the record have
// fixed widths, so the code pads or strips leading zeros wherever DER lengths differ from them.
constexpr uint16_t kSequence = 0x30;
constexpr uint16_t kInteger = 0x02;
constexpr uint16_t kBitString = 0x03;
constexpr uint32_t kPointForm = 0x04;
constexpr uint32_t kSm2Len = 32;
// The form byte and two 32-byte coordinates, 65 bytes.
constexpr uint32_t kSm2PointLen = 1 + 2 * kSm2Len;
constexpr uint32_t kRsaMax = 512;
constexpr uint32_t kRsaHalfMax = 256;
constexpr uint32_t kCurveMax = 256;
constexpr uint32_t kPriKeyWork = 4096;
constexpr uint32_t kSpkiNodeValueMax = 4096;
constexpr uint32_t kSpkiFlatValueMax = 1024;

// Callers test for SM2 separately, before or beside this one, because it has its own body in the
// record.
bool IsCurve(uint32_t alg) { return (alg & KV_ASYM_CURVE_FLAG) != 0; }

// INTEGER content without one leading 00 byte.
bool IntegerMagnitude(const BlkBerElemTag &head, const uint8_t *content, const uint8_t **value, uint32_t *len)
{
    if (head.u2Tag != kInteger || head.u4Length == 0)
        return false;
    uint32_t n = head.u4Length;
    // Only one 00 goes, and never the last byte: 00 80 becomes 80, while a lone 00 stays as a
    // value of length 1.
    if (n > 1 && content[0] == 0)
        ++content, --n;
    *value = content;
    *len = n;
    return true;
}

// RSAPublicKey: the input is exactly SEQUENCE { INTEGER n, INTEGER e }.
KvResult DecodeRsaPublic(const uint8_t *data, uint32_t len, BlkAsymKeyTag *key)
{
    BlkBerElemTag head;
    KvResult rv = kv::pki::ReadHead(data, len, &head);
    if (rv != KV_OK)
        return rv;
    // The element has to fill the input exactly, so trailing bytes are refused here, and those
    // inside the SEQUENCE after the loop.
    if (head.u2Tag != kSequence || head.u1HeadLen + head.u4Length != len)
        return KV_ERR_INVALID_DATA;
    const uint8_t *cursor = data + head.u1HeadLen;
    uint32_t remaining = head.u4Length;
    const uint8_t *parts[2] = {nullptr, nullptr};
    uint32_t lens[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        BlkBerElemTag item;
        rv = kv::pki::ReadHead(cursor, remaining, &item);
        if (rv != KV_OK)
            return rv;
        if (!IntegerMagnitude(item, cursor + item.u1HeadLen, &parts[i], &lens[i]) || lens[i] > kRsaMax)
            return KV_ERR_INVALID_DATA;
        kv::pki::SkipElement(&cursor, &remaining, item);
    }
    if (remaining != 0)
        return KV_ERR_INVALID_DATA;
    // The record is written after all checks, so a refused input leaves it as it was. A 257-byte
    // INTEGER with its leading 00 gives byteLen 256.
    key->algorithm = KV_ASYM_ALG_RSA;
    key->byteLen = lens[0];
    std::memcpy(key->body.rsa.modulus, parts[0], lens[0]);
    key->body.rsa.pubExpLen = lens[1];
    std::memcpy(key->body.rsa.pubExp, parts[1], lens[1]);
    return KV_OK;
}

// Takes the uncompressed form only, 04 and then X and Y. The length test comes first, so data[0]
// is read from a full 65-byte input.
KvResult DecodeSm2Point(const uint8_t *data, uint32_t len, BlkAsymKeyTag *key)
{
    if (len != kSm2PointLen || data[0] != kPointForm)
        return KV_ERR_INVALID_DATA;
    key->algorithm = KV_ASYM_ALG_SM2;
    key->byteLen = kSm2Len;
    std::memcpy(key->body.sm2.x, data + 1, kSm2Len);
    std::memcpy(key->body.sm2.y, data + 1 + kSm2Len, kSm2Len);
    return KV_OK;
}

// 04 || X || Y of a key; false when the record's lengths are out of range.
bool PointOf(const BlkAsymKeyTag *key, uint8_t *out, uint32_t *len)
{
    if (key->algorithm == KV_ASYM_ALG_SM2) {
        out[0] = kPointForm;
        std::memcpy(out + 1, key->body.sm2.x, kSm2Len);
        std::memcpy(out + 1 + kSm2Len, key->body.sm2.y, kSm2Len);
        *len = kSm2PointLen;
        return true;
    }
    const uint32_t n = key->byteLen;
    if (n == 0 || n > kCurveMax)
        return false;
    // Coordinates go out in the field's length, which may be shorter than
    // the record's (secp224k1); the bytes left out must be zero.
    const uint32_t f = KvEccGetFieldLen(key->algorithm);
    if (f == 0 || f > n)
        return false;
    // The record keeps coordinates right-aligned. With a record length of 29 and a field length of
    // 28, skip is 1 and the point takes 1 + 2 * 28 = 57 bytes. A nonzero skipped byte would be
    // lost in the output, so it is refused.
    const uint32_t skip = n - f;
    for (uint32_t i = 0; i < skip; ++i)
        if (key->body.ecc.x[i] != 0 || key->body.ecc.y[i] != 0)
            return false;
    out[0] = kPointForm;
    std::memcpy(out + 1, key->body.ecc.x + skip, f);
    std::memcpy(out + 1 + f, key->body.ecc.y + skip, f);
    *len = 1 + 2 * f;
    return true;
}

// These limits keep reads inside the record's arrays and writes inside the callers' work buffers,
// so it must pass before anything is encoded.
bool RsaLengthsValid(const BlkAsymKeyTag *key)
{
    return key->byteLen > 0 && key->byteLen <= kRsaMax && key->body.rsa.pubExpLen > 0 &&
           key->body.rsa.pubExpLen <= kRsaMax;
}

// RSAPublicKey into out (room for 2 x (512 + 5) + 4 bytes).
uint32_t EncodeRsaPublic(const BlkAsymKeyTag *key, uint8_t *out)
{
    // Largest header needed: 30 82 and two length bytes. The INTEGERs are written behind this gap
    // because their total size is not known yet.
    const uint32_t header = 4;
    uint32_t used = KvDerEncode(kInteger, key->body.rsa.modulus, key->byteLen, out + header);
    used += KvDerEncode(kInteger, key->body.rsa.pubExp, key->body.rsa.pubExpLen, out + header + used);
    // Source and target overlap. A 128-byte modulus with its top bit set and the exponent 01 00 01
    // give 132 + 5 = 137 bytes, whose header is only 3 bytes, so the content moves down by one.
    return KvDerEncode(kSequence, out + header, used, out);
}

// Reads one INTEGER into field and pads it on the left to padLen bytes.
KvResult ReadPadded(const uint8_t **cursor, uint32_t *remaining, uint8_t *field, uint32_t max,
                    uint32_t padLen)
{
    uint32_t len = max;
    KvResult rv = KvDerDecodeBigInt(cursor, remaining, field, &len);
    if (rv != KV_OK)
        return rv;
    uint32_t outLen = padLen;
    // KvDerDecodeBigInt drops leading zeros, and this restores the fixed width in place: a
    // 127-byte prime padded to 128 gets one 00 in front.
    return KvPadding(field, len, KV_PAD_ZERO, padLen, field, &outLen);
}

// Takes the content of the SEQUENCE, after its header. The INTEGERs have no labels, so their order
// alone says which field each one fills.
KvResult DecodeRsaPrivate(const uint8_t *content, uint32_t len, BlkAsymKeyTag *key)
{
    BlkAsymRsaBody &rsa = key->body.rsa;
    key->algorithm = KV_ASYM_ALG_RSA;
    const uint8_t *cursor = content;
    uint32_t remaining = len;
    KvResult rv = KvDerSkipTlv(&cursor, &remaining, kInteger); // version, not checked
    if (rv != KV_OK)
        return rv;
    // The modulus has to be read first: its length becomes byteLen and sets the width of all the
    // padded fields that follow.
    uint32_t n = kRsaMax;
    if ((rv = KvDerDecodeBigInt(&cursor, &remaining, rsa.modulus, &n)) != KV_OK)
        return rv;
    // A modulus of zero is read as length 0 and would make every later width zero.
    if (n == 0)
        return KV_ERR_INVALID_DATA;
    key->byteLen = n;
    uint32_t e = kRsaMax;
    if ((rv = KvDerDecodeBigInt(&cursor, &remaining, rsa.pubExp, &e)) != KV_OK)
        return rv;
    rsa.pubExpLen = e;
    if ((rv = ReadPadded(&cursor, &remaining, rsa.privExp, kRsaMax, n)) != KV_OK)
        return rv;
    uint8_t *halves[] = {rsa.prime1, rsa.prime2, rsa.exponent1, rsa.exponent2, rsa.coefficient};
    // Primes, their exponents and the coefficient are half as wide as the modulus, so a 256-byte
    // modulus gives five fields of 128 bytes.
    for (uint8_t *field : halves) {
        if ((rv = ReadPadded(&cursor, &remaining, field, kRsaHalfMax, n / 2)) != KV_OK)
            return rv;
    }
    return KV_OK;
}

// Stores the value right-aligned in 32 bytes: a 31-byte INTEGER lands at offset 1 behind a 00, and
// a 33-byte one is accepted if it starts with 00. X and Y are not part of this form and keep
// whatever the caller had there.
KvResult DecodeSm2Private(const uint8_t *content, uint32_t len, BlkAsymKeyTag *key)
{
    key->algorithm = KV_ASYM_ALG_SM2;
    key->byteLen = kSm2Len;
    if (len > 1 && content[0] == 0)
        ++content, --len;
    if (len == 0 || len > kSm2Len)
        return KV_ERR_INVALID_DATA;
    std::memset(key->body.sm2.d, 0, kSm2Len);
    std::memcpy(key->body.sm2.d + kSm2Len - len, content, len);
    return KV_OK;
}

} // namespace

extern "C" {

KvResult KvDerEncodePubKey(const BlkAsymKeyTag *pKey, uint8_t *pu1Out, uint32_t *pu4Size)
{
    if (pKey == nullptr || pu4Size == nullptr)
        return KV_ERR_PARAM;
    // Two INTEGERs of up to 512 + 5 bytes and a 4-byte header need 1038 bytes; this gives 1044.
    uint8_t work[2 * (kRsaMax + 6) + 8];
    uint32_t len = 0;
    if (pKey->algorithm == KV_ASYM_ALG_RSA) {
        if (!RsaLengthsValid(pKey))
            return KV_ERR_PARAM;
        len = EncodeRsaPublic(pKey, work);
    } else if (pKey->algorithm == KV_ASYM_ALG_SM2 || IsCurve(pKey->algorithm)) {
        if (!PointOf(pKey, work, &len))
            return KV_ERR_PARAM;
    }
    return KvGetReturnData(work, len, pu1Out, pu4Size);
}

KvResult KvDerDecodePubKey(const uint8_t *pu1Data, uint32_t u4Len, BlkAsymKeyTag *pKey)
{
    if (pu1Data == nullptr || u4Len == 0 || pKey == nullptr)
        return KV_ERR_PARAM;
    std::memset(pKey, 0, sizeof(*pKey));
    // No algorithm is passed, so the shape decides: 65 bytes are taken as an SM2 point whatever
    // the first byte is, and other lengths starting with 30 as RSA.
    if (u4Len != kSm2PointLen && pu1Data[0] == kSequence) {
        KvResult rv = DecodeRsaPublic(pu1Data, u4Len, pKey);
        if (rv != KV_OK)
            std::memset(pKey, 0, sizeof(*pKey));
        // Reader errors are folded into one code, as the arguments themselves were fine.
        return rv == KV_OK ? KV_OK : KV_ERR_INVALID_DATA;
    }
    return DecodeSm2Point(pu1Data, u4Len, pKey);
}

// The caller names the algorithm, so the bytes are held to that one encoding. The record is zeroed
// at the start and again on failure, so a refused input never leaves part of a key.
KvResult KvDerDecodePubKeyEx(const uint8_t *pu1Data, uint32_t u4Len, uint32_t u4Alg, BlkAsymKeyTag *pKey)
{
    if (pu1Data == nullptr || u4Len == 0 || pKey == nullptr)
        return KV_ERR_PARAM;
    std::memset(pKey, 0, sizeof(*pKey));
    KvResult rv = KV_ERR_INVALID_DATA;
    if (u4Alg == KV_ASYM_ALG_RSA) {
        rv = DecodeRsaPublic(pu1Data, u4Len, pKey) == KV_OK ? KV_OK : KV_ERR_INVALID_DATA;
    } else if (u4Alg == KV_ASYM_ALG_SM2) {
        rv = DecodeSm2Point(pu1Data, u4Len, pKey);
    } else if (IsCurve(u4Alg)) {
        // Coordinates in the field's length; the record's (longer on
        // secp224k1) is also read, as this library once wrote it.
        const uint32_t n = KvEccGetModLen(u4Alg);
        const uint32_t f = KvEccGetFieldLen(u4Alg);
        uint32_t c = 0;
        if (f > 0 && u4Len == 2 * f + 1)
            c = f;
        else if (u4Len == 2 * n + 1)
            c = n;
        // Requiring c <= n keeps n - c below from wrapping around.
        if (n > 0 && n <= kCurveMax && c > 0 && c <= n && pu1Data[0] == kPointForm) {
            pKey->algorithm = u4Alg;
            pKey->byteLen = n;
            // Right-aligned, so shorter coordinates keep zeros in front from the memset above.
            // PointOf insists on those zeros when it writes the key out again.
            std::memcpy(pKey->body.ecc.x + (n - c), pu1Data + 1, c);
            std::memcpy(pKey->body.ecc.y + (n - c), pu1Data + 1 + c, c);
            rv = KV_OK;
        }
    }
    if (rv != KV_OK)
        std::memset(pKey, 0, sizeof(*pKey));
    return rv;
}

// Makes the node for a key: a SEQUENCE for RSA, a BIT STRING holding the point for SM2 and other
// curves. On success the caller owns it and frees it with KvBerTreeFree.
KvResult KvDerTreeNewPubKey(const BlkAsymKeyTag *pKey, BlkBerNodeTag **ppNode)
{
    if (pKey == nullptr || ppNode == nullptr)
        return KV_ERR_PARAM;
    if (pKey->algorithm == KV_ASYM_ALG_RSA) {
        if (!RsaLengthsValid(pKey))
            return KV_ERR_PARAM;
        BlkBerNodeTag *n = nullptr;
        BlkBerNodeTag *e = nullptr;
        KvResult rv = KvDerTreeNewBigInt(pKey->body.rsa.modulus, pKey->byteLen, &n);
        if (rv == KV_OK)
            rv = KvDerTreeNewBigInt(pKey->body.rsa.pubExp, pKey->body.rsa.pubExpLen, &e);
        // On success n no longer means the modulus but the new SEQUENCE, which is what goes to the
        // caller.
        if (rv == KV_OK)
            rv = KvDerTreeNewParent2(kSequence, &e, &n);
        if (rv != KV_OK) {
            // Neither node has reached the caller at this point, so both are released here.
            KvDerTreeFree(&n);
            KvDerTreeFree(&e);
            return rv;
        }
        *ppNode = n;
        return KV_OK;
    }
    if (pKey->algorithm != KV_ASYM_ALG_SM2 && !IsCurve(pKey->algorithm))
        return KV_ERR_PARAM;
    uint8_t point[1 + 2 * kCurveMax];
    uint32_t len = 0;
    if (!PointOf(pKey, point, &len))
        return KV_ERR_PARAM;
    return KvDerTreeNewBitString(point, len, ppNode);
}

// Reads a SubjectPublicKeyInfo node: the first child gives the algorithm, and the second is the
// BIT STRING with the key, decoded under that algorithm.
KvResult KvDerTreeGetPublicKey(const BlkBerNodeTag *pNode, BlkAsymKeyTag *pKey)
{
    if (pNode == nullptr || pKey == nullptr)
        return KV_ERR_PARAM;
    if (pNode->u2Tag != kSequence)
        return KV_ERR_INVALID_DATA;
    BlkBerNodeTag *parts[2] = {nullptr, nullptr};
    // Passed in as the capacity of parts and read back as the number of children found.
    uint32_t count = 2;
    KvResult rv = KvBerTreeGetChildren(pNode, parts, &count);
    if (rv != KV_OK)
        return rv;
    if (count < 2)
        return KV_ERR_INVALID_DATA;
    uint32_t alg = 0;
    uint32_t hash = 0;
    rv = KvDerGetAlgIdFromAlgSequence(parts[0], &alg, &hash);
    if (rv != KV_OK)
        return rv;
    void *block = nullptr;
    if (KvMemAlloc(&block, nullptr, kSpkiNodeValueMax) != KV_OK)
        return KV_ERR_NO_MEMORY;
    uint8_t *value = static_cast<uint8_t *>(block);
    uint32_t valueLen = kSpkiNodeValueMax;
    rv = KvDerGetBitString(parts[1], value, &valueLen);
    if (rv == KV_OK)
        rv = KvDerDecodePubKeyEx(value, valueLen, alg, pKey);
    // KvDerDecodePubKeyEx calls zero length a parameter error, but here it comes from the data,
    // not from the caller's arguments.
    if (rv == KV_ERR_PARAM)
        rv = KV_ERR_INVALID_DATA; // an empty value
    if (rv == KV_OK && pKey->algorithm != alg)
        rv = KV_ERR_INVALID_DATA;
    // The steps after the allocation carry on through rv instead of returning, so this one release
    // covers them all.
    KvMemFree(&block);
    return rv;
}

// The same structure as in KvDerTreeGetPublicKey, read from flat bytes with a cursor and a stack
// buffer, without building a tree.
KvResult KvDerGetPubKeyViaSequence(const uint8_t *pu1Data, uint32_t u4Len, BlkAsymKeyTag *pKey)
{
    if (pu1Data == nullptr || u4Len == 0 || pKey == nullptr)
        return KV_ERR_PARAM;
    BlkBerElemTag outer;
    KvResult rv = kv::pki::ReadHeadTagged(pu1Data, u4Len, kSequence, &outer);
    if (rv != KV_OK)
        return rv;
    const uint8_t *cursor = pu1Data + outer.u1HeadLen;
    uint32_t remaining = outer.u4Length;
    uint32_t alg = 0;
    if (remaining == 0)
        return KV_ERR_INVALID_DATA;
    rv = KvDerGetAsymAlgIdFromSequence(cursor, remaining, &alg);
    // The algorithm was read without moving the cursor; this steps over its SEQUENCE to reach the
    // BIT STRING.
    if (rv == KV_OK)
        rv = KvDerSkipTlv(&cursor, &remaining, kSequence);
    if (rv != KV_OK)
        return rv;
    if (remaining == 0 || cursor[0] != kBitString)
        return KV_ERR_INVALID_DATA;
    // A 512-byte modulus with a 3-byte exponent needs up to 4 + 517 + 5 = 526 bytes, well within
    // this buffer.
    uint8_t value[kSpkiFlatValueMax];
    uint32_t valueLen = sizeof(value);
    rv = KvDerGetBitString2(cursor, remaining, value, &valueLen);
    if (rv != KV_OK)
        return rv;
    if (valueLen == 0)
        return KV_ERR_INVALID_DATA;
    return KvDerDecodePubKeyEx(value, valueLen, alg, pKey);
}

// Writes SM2 keys as one INTEGER holding d and RSA keys as version and eight INTEGERs in a
// SEQUENCE, the forms KvDerDecodePriKey tells apart by tag. A null output asks for the size, as
// RsaEnvelope's padding step does with KvPadding.
KvResult KvDerEncodePriKey(const BlkAsymKeyTag *pKey, uint8_t *pu1Out, uint32_t *pu4Size)
{
    if (pKey == nullptr || pu4Size == nullptr)
        return KV_ERR_PARAM;
    uint8_t work[kPriKeyWork];
    uint32_t total = 0;
    if (pKey->algorithm == KV_ASYM_ALG_SM2) {
        total = KvDerEncode(kInteger, pKey->body.sm2.d, kSm2Len, work);
    } else if (pKey->algorithm == KV_ASYM_ALG_RSA && RsaLengthsValid(pKey)) {
        const BlkAsymRsaBody &rsa = pKey->body.rsa;
        const uint32_t n = pKey->byteLen;
        const uint32_t half = n / 2;
        // The order is fixed by the format and matches the reads in DecodeRsaPrivate. At the
        // largest lengths the INTEGERs take 3 * 517 + 5 * 261 = 2856 bytes, so work has room to
        // spare.
        const struct {
            const uint8_t *field;
            uint32_t len;
        } parts[] = {{rsa.modulus, n},      {rsa.pubExp, rsa.pubExpLen}, {rsa.privExp, n},
                     {rsa.prime1, half},    {rsa.prime2, half},          {rsa.exponent1, half},
                     {rsa.exponent2, half}, {rsa.coefficient, half}};
        const uint32_t header = 5; // room for the SEQUENCE header in front
        // The INTEGER 0, the version of a two-prime RSA key.
        static const uint8_t kVersion[] = {0x02, 0x01, 0x00};
        std::memcpy(work + header, kVersion, sizeof(kVersion));
        uint32_t used = sizeof(kVersion);
        for (const auto &part : parts) {
            const uint32_t written = KvDerEncode(kInteger, part.field, part.len, work + header + used);
            if (written == 0) {
                // A length of 0 from KvDerEncode means failure. Clearing used leaves total at 0,
                // which becomes KV_ERR_PARAM below, and still passes through the wipe.
                used = 0;
                break;
            }
            used += written;
        }
        if (used != 0)
            total = KvDerEncode(kSequence, work + header, used, work);
    } else {
        return KV_ERR_PARAM;
    }
    KvResult rv = total == 0 ? KV_ERR_PARAM : KvGetReturnData(work, total, pu1Out, pu4Size);
    // Work holds the private key in DER, so it is wiped on success and failure alike. The early
    // return above happens before anything was written to it.
    KvMemSafeClear(work, sizeof(work));
    return rv;
}

// The outer tag picks the form: INTEGER for SM2, SEQUENCE for RSA. The record is not cleared
// first, so callers that need unused fields to be zero clear it themselves.
KvResult KvDerDecodePriKey(const uint8_t *pu1Data, uint32_t u4Len, BlkAsymKeyTag *pKey)
{
    if (pu1Data == nullptr || u4Len == 0 || pKey == nullptr)
        return KV_ERR_PARAM;
    BlkBerElemTag head;
    KvResult rv = kv::pki::ReadHead(pu1Data, u4Len, &head);
    if (rv != KV_OK)
        return rv;
    const uint8_t *content = pu1Data + head.u1HeadLen;
    if (head.u2Tag == kInteger)
        return DecodeSm2Private(content, head.u4Length, pKey);
    if (head.u2Tag == kSequence)
        return DecodeRsaPrivate(content, head.u4Length, pKey);
    return KV_ERR_INVALID_DATA;
}

// Reads one INTEGER and moves the cursor past it. Unlike IntegerMagnitude it drops all leading
// zeros, so zero comes back with length 0 and callers have to expect that.
KvResult KvDerDecodeBigInt(const uint8_t **ppu1Cursor, uint32_t *pu4Remaining, uint8_t *pu1Out,
                           uint32_t *pu4Size)
{
    if (ppu1Cursor == nullptr || *ppu1Cursor == nullptr || pu4Remaining == nullptr || pu1Out == nullptr ||
        pu4Size == nullptr)
        return KV_ERR_PARAM;
    BlkBerElemTag head;
    KvResult rv = kv::pki::ReadHeadTagged(*ppu1Cursor, *pu4Remaining, kInteger, &head);
    if (rv != KV_OK)
        return rv;
    const uint8_t *value = *ppu1Cursor + head.u1HeadLen;
    uint32_t len = head.u4Length;
    // The cursor moves before the size check, so it has also passed the element when
    // KV_ERR_BUFFER_TOO_SMALL is returned. The value pointer was taken beforehand.
    kv::pki::SkipElement(ppu1Cursor, pu4Remaining, head);
    while (len > 0 && value[0] == 0)
        ++value, --len;
    if (len > *pu4Size)
        return KV_ERR_BUFFER_TOO_SMALL;
    std::memcpy(pu1Out, value, len);
    *pu4Size = len;
    return KV_OK;
}

// Returns the size of a whole element, header included, or 0 if the header is refused. No buffer
// length is passed, so the caller must make sure all header bytes are readable; the content is not
// touched.
uint32_t KvDerGetElementLen(const uint8_t *pu1Data, uint32_t *pu4LenFieldSize)
{
    if (pu1Data == nullptr)
        return 0;
    uint32_t pos = 1;
    if ((pu1Data[0] & 0x1F) == 0x1F) {
        // One extra tag byte is accepted, enough for tag numbers up to 127; a set top bit would
        // announce another.
        if (pu1Data[1] & 0x80)
            return 0;
        pos = 2;
    }
    const uint8_t first = pu1Data[pos];
    uint64_t length = 0;
    uint32_t field = 1;
    // 80 marks indefinite length, which gives no size to return.
    if (first == 0x80)
        return 0;
    if (first < 0x80) {
        length = first;
    } else {
        const uint32_t n = first & 0x7F;
        uint32_t significant = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t b = pu1Data[pos + 1 + i];
            // Leading zeros do not count toward the four-byte limit. For 04 84 00 00 01 00 the
            // length is 256, field is 5 and the total is 1 + 5 + 256 = 262.
            if (significant == 0 && b == 0)
                continue;
            if (++significant > 4)
                return 0;
            length = (length << 8) | b;
        }
        field = 1 + n;
    }
    // Summed in 64 bits, since a length near 2^32 plus its header would wrap around in 32.
    const uint64_t total = pos + field + length;
    if (total > 0xFFFFFFFFull)
        return 0;
    if (pu4LenFieldSize != nullptr)
        *pu4LenFieldSize = field;
    return static_cast<uint32_t>(total);
}

} // extern "C"
