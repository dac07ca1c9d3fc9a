// Private keys written into containers: the key material is read from the
// template, sent to the token in an envelope that only the token can open,
// and the template (without its secret values) is stored beside it. A
// replace only rewrites the stored attributes of a key the container holds.
#include "kvpkcs11.h"
#include "kvslotclient.h"

#include <string.h>

#include <vector>

namespace {

// Limit for the DER form of a key. The buffers holding it are 16 bytes larger, which leaves room
// for the longest padding used here.
constexpr uint32_t kDerRoom = 4096;
// Room for an RSA block, enough for a modulus of up to 8192 bits.
constexpr uint32_t kWrappedKeyRoom = 1024;
constexpr uint32_t kEnvelopeType1Rsa = 1, kEnvelopeType1Sm2 = 0, kEnvelopeType2 = 8;
constexpr uint32_t kSymm3desEcb = 4, kSymmSm4Ecb = 0x400;
constexpr uint32_t kTempRsaBits = 1024, kSm2Bits = 256;
constexpr uint32_t kKekFlags = 7;
constexpr uint32_t kSignatureSpec = 2;
// These are combined with a key spec to tell XSlotCntDelete which half of the pair to remove.
constexpr uint32_t kDeletePublic = 0x1000, kDeletePrivate = 0x2000;
constexpr uint32_t kPinTypeUser = 1, kPinOperationImport = 8;
constexpr uint32_t kKindPrivate = 3;
constexpr uint32_t kSm2Part = 32;

// A record's value with its leading zero bytes left out; false when absent.
bool Value(const uint8_t *flat, CK_ULONG size, CK_ATTRIBUTE_TYPE type, const uint8_t **value,
           CK_ULONG *length)
{
    // The value points into flat and is not copied, so flat must outlive it.
    if (find_attribute(flat, size, type, value, length) != KV_OK)
        return false;
    // 00 01 00 01 becomes 01 00 01. A value of zeros alone ends with length 0 but still counts as
    // present, so callers that need a number test the length themselves.
    while (*length > 0 && (*value)[0] == 0) {
        ++*value;
        --*length;
    }
    return true;
}

// Right-aligned into a field of width bytes; a longer value does not fit.
bool PutRight(uint8_t *field, CK_ULONG width, const uint8_t *value, CK_ULONG length)
{
    if (length > width)
        return false;
    // The bytes in front are not written, so the field must already be zero:
    // private_key_from_attributes clears the whole key first. A 31-byte value in a 32-byte field
    // starts at offset 1.
    memcpy(field + (width - length), value, length);
    return true;
}

KvResult RsaFromAttributes(const uint8_t *flat, CK_ULONG size, BlkAsymKeyTag *key)
{
    const KvResult bad = KvResult(CKR_FUNCTION_FAILED);
    const uint8_t *n = nullptr, *e = nullptr, *d = nullptr;
    CK_ULONG nLen = 0, eLen = 0, dLen = 0;
    if (!Value(flat, size, CKA_MODULUS, &n, &nLen) || !Value(flat, size, CKA_PUBLIC_EXPONENT, &e, &eLen) ||
        nLen == 0 || eLen == 0 || eLen > sizeof(key->body.rsa.pubExp))
        return bad;
    uint32_t bits = 0;
    CK_ULONG bitsLen = sizeof(bits);
    // A missing, odd-sized or zero bit count is replaced by one derived from the stripped modulus.
    // The limit keeps the multiplication within 32 bits, and the 0 it yields is refused below.
    if (get_attribute_value(flat, size, CKA_MODULUS_BITS, &bits, &bitsLen) != KV_OK || bitsLen != 4 || !bits)
        bits = uint32_t(nLen > 0xFFFFFFu ? 0 : nLen * 8);
    // Rounding up to 256 accepts moduli whose top bits are zero: 2041 becomes 2048. 1025 becomes
    // 1280 and is refused, as are all sizes other than the three listed.
    const uint32_t rounded = (bits + 255) / 256 * 256;
    if (rounded != 1024 && rounded != 2048 && rounded != 4096)
        return bad;
    const CK_ULONG byteLen = rounded / 8, half = byteLen / 2;
    key->algorithm = KV_ASYM_ALG_RSA;
    key->byteLen = uint32_t(byteLen);
    key->body.rsa.pubExpLen = uint32_t(eLen);
    // The public exponent sits at the start of its field with its own length, unlike the other
    // numbers, which are right-aligned to a fixed width.
    memcpy(key->body.rsa.pubExp, e, eLen);
    // Fails when the modulus is longer than the bit count allows, so a template that contradicts
    // itself is refused.
    if (!PutRight(key->body.rsa.modulus, byteLen, n, nLen))
        return bad;
    // The private exponent may be absent and then stays zero, but one that is present has to fit.
    if (Value(flat, size, CKA_PRIVATE_EXPONENT, &d, &dLen) &&
        !PutRight(key->body.rsa.privExp, byteLen, d, dLen))
        return bad;
    const struct {
        CK_ATTRIBUTE_TYPE type;
        uint8_t *field;
    } parts[] = {{CKA_PRIME_1, key->body.rsa.prime1},
                 {CKA_PRIME_2, key->body.rsa.prime2},
                 {CKA_EXPONENT_1, key->body.rsa.exponent1},
                 {CKA_EXPONENT_2, key->body.rsa.exponent2},
                 {CKA_COEFFICIENT, key->body.rsa.coefficient}};
    for (const auto &part : parts) {
        const uint8_t *v = nullptr;
        CK_ULONG length = 0;
        // All five CRT numbers are required, each at most half the modulus length.
        if (!Value(flat, size, part.type, &v, &length) || !PutRight(part.field, half, v, length))
            return bad;
    }
    return KV_OK;
}

KvResult Sm2FromAttributes(const uint8_t *flat, CK_ULONG size, BlkAsymKeyTag *key)
{
    const P11VendorConstants &v = g_p11Vendor;
    const struct {
        CK_ATTRIBUTE_TYPE type;
        uint8_t *field;
    } parts[] = {{v.CKA_SM2_PRIVATE_VALUE, key->body.sm2.d},
                 {v.CKA_SM2_X, key->body.sm2.x},
                 {v.CKA_SM2_Y, key->body.sm2.y}};
    key->algorithm = KV_ASYM_ALG_SM2;
    // The object store keeps the numbers without their leading zero bytes,
    // as it keeps RSA's: each goes back right-aligned into its 32 bytes.
    for (const auto &part : parts) {
        const uint8_t *value = nullptr;
        CK_ULONG length = 0;
        // An absent number is skipped and its field stays zero.
        if (!Value(flat, size, part.type, &value, &length))
            continue;
        if (!PutRight(part.field, kSm2Part, value, length))
            return KvResult(CKR_FUNCTION_FAILED);
        // byteLen is set only when the private value was found, so it stays 0 for a template
        // without one.
        if (part.field == key->body.sm2.d)
            key->byteLen = kSm2Part;
    }
    return KV_OK;
}

// Envelope work buffers, wiped when the import ends.
struct EnvelopeWork {
    // 24 bytes serve the 3DES envelope; the SM4 envelope uses the first 16. The envelope structure
    // points into these buffers, so this object has to live until the import call has returned.
    uint8_t sessionKey[24] = {};
    uint8_t der[kDerRoom + 16] = {};
    uint8_t wrappedKey[kWrappedKeyRoom] = {};
    uint8_t keyData[kDerRoom + 16] = {};
    uint8_t block[kWrappedKeyRoom] = {};
    BlkAsymKeyTag kek = {};
    ~EnvelopeWork()
    {
        // wrappedKey is left out because it holds ciphertext only. The others have held the
        // session key or key material.
        KvMemSafeClear(sessionKey, sizeof(sessionKey));
        KvMemSafeClear(der, sizeof(der));
        KvMemSafeClear(keyData, sizeof(keyData));
        KvMemSafeClear(block, sizeof(block));
    }
};

// PKCS#5 padding in place after length bytes; the new length.
uint32_t PadInPlace(uint8_t *data, uint32_t length, uint32_t blockLen)
{
    // At least one byte is added: 610 bytes with blocks of 8 become 616, and 616 become 624. The
    // caller must provide up to blockLen spare bytes.
    const uint32_t n = blockLen - length % blockLen;
    memset(data + length, int(n), n);
    return length + n;
}

// The session key as a PKCS#1 type-2 block of the key's modulus length,
// encrypted raw with the RSA public key.
KvResult WrapWithRsa(const BlkAsymKeyTag &kek, const uint8_t *sessionKey, uint32_t keyLen, EnvelopeWork *work,
                     BlkEnvelopedKeyTag *envelope)
{
    const uint32_t modLen = kek.byteLen;
    // Both block and wrappedKey have this size, so one test protects the padding and the
    // encryption.
    if (modLen > kWrappedKeyRoom)
        return KvResult(CKR_BUFFER_TOO_SMALL);
    uint32_t padded = modLen;
    KvResult rc = KvPadding(sessionKey, keyLen, KV_PAD_PKCS1_TYPE2, modLen, work->block, &padded);
    // The raw RSA operation reads exactly modLen bytes, so a block of another length must not
    // reach it. For a 128-byte modulus and a 24-byte key, 101 filler bytes make up the difference.
    if (rc == KV_OK && padded != modLen)
        rc = KvResult(CKR_FUNCTION_FAILED);
    if (rc == KV_OK)
        rc = KvRsaEnc(modLen, kek.body.rsa.modulus, kek.body.rsa.pubExp, kek.body.rsa.pubExpLen, work->block,
                      work->wrappedKey);
    // The envelope borrows the buffer inside work and owns nothing.
    if (rc == KV_OK) {
        envelope->pu1SessionKey = work->wrappedKey;
        envelope->u4SessionKeyLen = modLen;
    }
    return rc;
}

KvResult DerOf(const BlkAsymKeyTag &key, EnvelopeWork *work, uint32_t *length)
{
    *length = kDerRoom;
    // The encoder is told kDerRoom, not the real size, which keeps the 16 spare bytes free for
    // PadInPlace.
    return KvDerEncodePriKey(&key, work->der, length);
}

// Maps the modulus length in bytes to the envelope's kind for RSA. Both seal functions and
// CheckType2Kek use it, so a size without a form is refused everywhere with the same code.
KvResult RsaKeyForm(const BlkAsymKeyTag &key, uint32_t *form)
{
    switch (key.byteLen) {
    case 128:
        *form = 0;
        return KV_OK;
    case 256:
        *form = 1;
        return KV_OK;
    case 512:
        *form = 2;
        return KV_OK;
    default:
        return KvResult(CKR_WRAPPED_KEY_INVALID);
    }
}

// Type-1 tokens open the envelope with a temporary key pair of their own.
KvResult SealType1(uint32_t slot, const BlkAsymKeyTag &key, EnvelopeWork *work, BlkEnvelopedKeyTag *envelope)
{
    KvResult rc = KV_OK;
    if (key.algorithm == KV_ASYM_ALG_SM2) {
        if ((rc = XSlotGenTempAsymKey2(slot, KV_ASYM_ALG_SM2, kSm2Bits, &work->kek)) != KV_OK)
            return rc;
        // An SM2 key needs no session key here: x, y and d, 96 bytes in this order, are encrypted
        // directly with the temporary public key.
        uint8_t plain[3 * kSm2Part];
        memcpy(plain, key.body.sm2.x, kSm2Part);
        memcpy(plain + kSm2Part, key.body.sm2.y, kSm2Part);
        memcpy(plain + 2 * kSm2Part, key.body.sm2.d, kSm2Part);
        uint32_t outLen = sizeof(work->keyData);
        rc = KvSm2Enc(work->kek.body.sm2.x, work->kek.body.sm2.y, plain, sizeof(plain), work->keyData,
                      &outLen);
        // This copy lies outside EnvelopeWork, so it is wiped here, whether or not the encryption
        // worked.
        KvMemSafeClear(plain, sizeof(plain));
        // The fields are filled even after a failed encryption; SendKey looks at the envelope only
        // when the result is KV_OK.
        envelope->u4Selector = kEnvelopeType1Sm2;
        envelope->u4Kind = KV_ENVELOPE_KIND_SM2;
        envelope->pu1PriKey = work->keyData;
        envelope->u4PriKeyLen = outLen;
        return rc;
    }
    // Tested before the temporary pair is generated, so an unsupported size costs no key
    // generation.
    if ((rc = RsaKeyForm(key, &envelope->u4Kind)) != KV_OK)
        return rc;
    if ((rc = XSlotGenTempAsymKey2(slot, KV_ASYM_ALG_RSA, kTempRsaBits, &work->kek)) != KV_OK)
        return rc;
    uint32_t derLen = 0, outLen = sizeof(work->keyData);
    if ((rc = DerOf(key, work, &derLen)) != KV_OK)
        return rc;
    derLen = PadInPlace(work->der, derLen, 8);
    // The order matters: the random session key encrypts the padded DER, and only then is it
    // wrapped for the token. The first failure skips the rest.
    if ((rc = KvGetRand(work->sessionKey, 24)) != KV_OK ||
        (rc = KvSymmEncEcb(kSymm3desEcb, work->sessionKey, work->der, derLen, work->keyData, &outLen)) !=
            KV_OK ||
        (rc = WrapWithRsa(work->kek, work->sessionKey, 24, work, envelope)) != KV_OK)
        return rc;
    envelope->u4Selector = kEnvelopeType1Rsa;
    envelope->pu1PriKey = work->keyData;
    envelope->u4PriKeyLen = outLen;
    return KV_OK;
}

KvResult ReadCntInfo(uint32_t cnt, BlkCntInfoTag *info)
{
    memset(info, 0, sizeof(*info));
    return XSlotCntGetInfo(cnt, info);
}

// Type-2 tokens open the envelope with the container's signature key pair:
// made when the container has none (*make), never replaced when it holds
// one of the other algorithm (that would orphan the user's certificate).
KvResult CheckType2Kek(uint32_t cnt, const BlkAsymKeyTag &key, bool *make)
{
    // This check runs before sealing and only reads, so a refusal here leaves the container as it
    // was.
    const bool sm2 = key.algorithm == KV_ASYM_ALG_SM2;
    uint32_t form = 0;
    // A key that has no envelope form is refused now, before a key-encryption pair is made for it.
    if (!sm2 && (key.algorithm != KV_ASYM_ALG_RSA || RsaKeyForm(key, &form) != KV_OK))
        return KvResult(CKR_WRAPPED_KEY_INVALID);
    BlkCntInfoTag info;
    KvResult rc = ReadCntInfo(cnt, &info);
    if (rc != KV_OK)
        return rc;
    bool present = false, stored = false;
    if ((rc = cnt_key_state(&info, kSignatureSpec, CKO_PUBLIC_KEY, &present, &stored)) != KV_OK)
        return rc;
    // The container information numbers the algorithms in its own way, 0 for RSA and 1 for SM2, so
    // KV_ASYM_ALG values can't be compared with it directly.
    const uint32_t cntAlgorithm = sm2 ? 1 : 0;
    if (present && info.blkSignKey.u4Alg != cntAlgorithm)
        return KvResult(CKR_KEY_TYPE_INCONSISTENT);
    *make = !present;
    return KV_OK;
}

// *made tells whether the key-encryption pair was generated here.
KvResult SealType2(uint32_t cnt, bool makeKek, const BlkAsymKeyTag &key, EnvelopeWork *work,
                   BlkEnvelopedKeyTag *envelope, bool *made)
{
    KvResult rc = KV_OK;
    const bool sm2 = key.algorithm == KV_ASYM_ALG_SM2;
    if (sm2)
        envelope->u4Kind = KV_ENVELOPE_KIND_SM2;
    else if ((rc = RsaKeyForm(key, &envelope->u4Kind)) != KV_OK)
        return rc;
    // The pair takes the algorithm of the imported key, but an RSA pair has 1024 bits whatever the
    // size of that key, as it only wraps the session key. made is set straight after this step, so
    // that SendKey can remove the pair if a later one fails.
    if (makeKek && (rc = XSlotCntGenKey(cnt, kSignatureSpec, key.algorithm, sm2 ? kSm2Bits : kTempRsaBits,
                                        kKekFlags, nullptr)) != KV_OK)
        return rc;
    *made = makeKek;
    if ((rc = XSlotCntReadPubKey2(cnt, kSignatureSpec, &work->kek)) != KV_OK)
        return rc;
    // The envelope has to use one algorithm throughout, so the pair actually read back is compared
    // as well.
    if (work->kek.algorithm != key.algorithm)
        return KvResult(CKR_KEY_TYPE_INCONSISTENT);
    uint32_t plainLen = 0;
    if (sm2) {
        // Only d is sent. Its 32 bytes are two whole SM4 blocks, so no padding is added, while the
        // DER form of an RSA key is padded to 16.
        memcpy(work->der, key.body.sm2.d, kSm2Part);
        plainLen = kSm2Part;
    } else {
        if ((rc = DerOf(key, work, &plainLen)) != KV_OK)
            return rc;
        plainLen = PadInPlace(work->der, plainLen, 16);
    }
    uint32_t outLen = sizeof(work->keyData);
    // The 16-byte session key encrypts the key data with SM4, and the container's public key then
    // wraps it below.
    if ((rc = KvGetRand(work->sessionKey, 16)) != KV_OK ||
        (rc = KvSymmEncEcb(kSymmSm4Ecb, work->sessionKey, work->der, plainLen, work->keyData, &outLen)) !=
            KV_OK)
        return rc;
    if (sm2) {
        uint32_t wrappedLen = sizeof(work->wrappedKey);
        if ((rc = KvSm2Enc(work->kek.body.sm2.x, work->kek.body.sm2.y, work->sessionKey, 16, work->wrappedKey,
                           &wrappedLen)) != KV_OK)
            return rc;
        envelope->pu1SessionKey = work->wrappedKey;
        envelope->u4SessionKeyLen = wrappedLen;
    } else if ((rc = WrapWithRsa(work->kek, work->sessionKey, 16, work, envelope)) != KV_OK) {
        return rc;
    }
    envelope->u4Selector = kEnvelopeType2;
    envelope->pu1PriKey = work->keyData;
    envelope->u4PriKeyLen = outLen;
    return KV_OK;
}

// Leaves the public numbers in place, because a type-2 import still receives the key afterwards.
void WipePrivateParts(BlkAsymKeyTag *key)
{
    if (key->algorithm == KV_ASYM_ALG_SM2) {
        KvMemSafeClear(key->body.sm2.d, sizeof(key->body.sm2.d));
        return;
    }
    BlkAsymRsaBody &r = key->body.rsa;
    // The five CRT fields share the size of prime1; only privExp is longer and needs its own size.
    for (uint8_t *field : {r.privExp, r.prime1, r.prime2, r.exponent1, r.exponent2, r.coefficient})
        KvMemSafeClear(field, field == r.privExp ? sizeof(r.privExp) : sizeof(r.prime1));
}

KvResult SendKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keySpec, BlkAsymKeyTag *key)
{
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    // Size and version are filled in before the call so that the token layer knows which structure
    // it is given.
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    KvResult rc = XSlotGetTokenInfo(slot, &info);
    if (rc != KV_OK)
        return rc;
    // The token type picks the whole path: sealing function, import arguments and whether a key
    // pair may be made in the container.
    const bool type1 = info.u4TokenType == P11_TOKEN_TYPE1;
    bool makeKek = false;
    if (!type1 && (rc = CheckType2Kek(cnt, *key, &makeKek)) != KV_OK)
        return rc;
    EnvelopeWork work;
    BlkEnvelopedKeyTag envelope;
    memset(&envelope, 0, sizeof(envelope));
    bool kekMade = false;
    rc = type1 ? SealType1(slot, *key, &work, &envelope)
               : SealType2(cnt, makeKek, *key, &work, &envelope, &kekMade);
    // The private numbers are no longer needed once the envelope exists. They go before the import
    // starts, and also when sealing failed.
    WipePrivateParts(key);
    // For a type-2 token the signature pair is named as the opening key, and the key passed along
    // has only its public parts left. A type-1 import gets neither.
    if (rc == KV_OK)
        rc = type1 ? XSlotCntEnvImportAsymKey2(cnt, keySpec, 0, &envelope, nullptr)
                   : XSlotCntEnvImportAsymKey2(cnt, keySpec, kSignatureSpec, &envelope, key);
    // A refused import leaves no key pair the caller never asked for: the
    // one made to seal the envelope goes again, public key first (deleting
    // the private key of a type-2 card takes the public one with it).
    if (rc != KV_OK && kekMade) {
        // The results of both deletions are ignored, so the caller still sees the error that
        // caused them.
        XSlotCntDelete(cnt, kSignatureSpec | kDeletePublic);
        XSlotCntDelete(cnt, kSignatureSpec | kDeletePrivate);
    }
    return rc;
}

} // namespace

KvResult private_key_from_attributes(const uint8_t *flat, CK_ULONG size, BlkAsymKeyTag *key)
{
    // Needed by the parsers: they leave the fields of absent numbers and the front bytes of short
    // ones unwritten.
    memset(key, 0, sizeof(*key));
    uint32_t keyType = 0;
    CK_ULONG length = sizeof(keyType);
    KvResult rc = KvResult(CKR_FUNCTION_FAILED);
    // The stored key type must be exactly 4 bytes. An absent, odd-sized or unknown type keeps
    // CKR_FUNCTION_FAILED.
    if (get_attribute_value(flat, size, CKA_KEY_TYPE, &keyType, &length) == KV_OK && length == 4) {
        if (keyType == CKK_RSA)
            rc = RsaFromAttributes(flat, size, key);
        else if (keyType == g_p11Vendor.CKK_SM2)
            rc = Sm2FromAttributes(flat, size, key);
    }
    // A parser may fail after copying some private numbers, so the whole structure is wiped.
    if (rc != KV_OK)
        KvMemSafeClear(key, sizeof(*key));
    return rc;
}

KvResult verify_pin_for_import(uint32_t app)
{
    return XSlotUiVerifyPinDefaultMode(app, kPinTypeUser, kPinOperationImport);
}

KvResult import_private_key(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keySpec, const uint8_t *flat,
                            CK_ULONG size, bool replace)
{
    if (replace)
        return replace_private_key_object(app, cnt, keySpec, flat, size);
    BlkAsymKeyTag key;
    // A parse failure is not returned at once: an error from stripping the attributes takes
    // precedence over it.
    const KvResult parsed = private_key_from_attributes(flat, size, &key);
    std::vector<uint8_t> stripped;
    // The exception is turned into a return code, and since the key has no destructor, it is wiped
    // by hand on this path.
    try {
        stripped.resize(size);
    } catch (const std::bad_alloc &) {
        KvMemSafeClear(&key, sizeof(key));
        return KvResult(CKR_HOST_MEMORY);
    }
    CK_ULONG strippedLen = stripped.size();
    // Stripping runs before the key is sent, so a template that can't be stored is refused while
    // the token is still unchanged. strippedLen is the room on entry and the length used
    // afterwards.
    KvResult rc = strip_private_attributes(stripped.data(), &strippedLen, flat, size, 3);
    // The parser's own code is replaced, so each unusable key is reported as
    // CKR_MECHANISM_INVALID.
    if (rc == KV_OK && parsed != KV_OK)
        rc = KvResult(CKR_MECHANISM_INVALID);
    if (rc == KV_OK)
        rc = SendKey(slot, app, cnt, keySpec, &key);
    KvMemSafeClear(&key, sizeof(key));
    uint32_t pubId = 0, priId = 0;
    // The object is filed under the private key's id, which is asked for once the import has
    // succeeded. Only the stripped attributes are written, with their reduced length.
    if (rc == KV_OK && (rc = XSlotObjectGetKeyPairId(cnt, keySpec, &pubId, &priId, nullptr)) == KV_OK)
        rc = write_stored_object(app, kKindPrivate, priId, stripped.data(), strippedLen);
    return rc;
}
