// RSA and SM2 signatures: the key checks, DigestInfo recognition, the
// preparation of what the token signs, signing and verification through the
// token's hash objects, and RSA verify-recover on the host.
#include "kvbase.h"
#include "kvpkcs11.h"

#include <string.h>

namespace {

struct DigestInfoRow {
    CK_MECHANISM_TYPE mechanism;
    uint8_t prefixLen;
    // Rows shorter than 19 bytes are filled up with zeros, so the digest length sits at
    // prefix[prefixLen - 1] and not at the end of the array.
    uint8_t prefix[19];
};
// PKCS #1 DigestInfo prefixes in search order; the last byte is the digest length.
const DigestInfoRow kDigestInfo[] = {
    {CKM_MD5,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04,
      0x10}},
    {CKM_SHA_1,
     15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {CKM_SHA256,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
      0x04, 0x20}},
    {CKM_SHA384,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00,
      0x04, 0x30}},
    {CKM_SHA512,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00,
      0x04, 0x40}},
};

// The digest a hashing RSA signature mechanism hashes with.
CK_MECHANISM_TYPE HashToSign(CK_MECHANISM_TYPE m)
{
    // The result 0 stands for "does not hash": RsaHashUpdate and RsaVerifyRecover test for it, so
    // a newly supported hashing mechanism needs its case here.
    switch (m) {
    case CKM_MD2_RSA_PKCS:
        return CKM_MD2;
    case CKM_MD5_RSA_PKCS:
        return CKM_MD5;
    case CKM_SHA1_RSA_PKCS:
        return CKM_SHA_1;
    case CKM_SHA256_RSA_PKCS:
        return CKM_SHA256;
    case CKM_SHA384_RSA_PKCS:
        return CKM_SHA384;
    case CKM_SHA512_RSA_PKCS:
        return CKM_SHA512;
    default:
        return 0;
    }
}

bool IsRaw(CK_MECHANISM_TYPE m) { return m == CKM_RSA_PKCS || m == CKM_RSA_X_509; }

// The drivers' refusal of an argument outside what a command takes, before
// anything is sent.
constexpr CK_RV kDriverOutOfRange = 0xE0602000u;

// What the token's hash object gets: data to hash, or a finished value.
struct Prepared {
    CK_MECHANISM_TYPE hashAlg = 0;
    // When set, value stays unused and Load feeds the caller's data to the hash object instead.
    bool hashData = false;
    // Holds either a bare digest from the first byte on, or a 4-byte block length followed by a
    // block of up to 512 bytes, the size of a 4096-bit modulus.
    uint8_t value[4 + 512] = {};
    CK_ULONG valueLen = 0;
};

// Sorts the input into one of four forms: data the token hashes, a 36-byte value, the digest out
// of a recognised DigestInfo, or a full block of k bytes. The order matters, as the block form
// takes whatever the earlier tests leave. With CKM_RSA_PKCS and a 51-byte SHA-256 DigestInfo,
// hashAlg becomes CKM_SHA256 and value gets the last 32 bytes.
CK_RV Prepare(CK_MECHANISM_TYPE m, const uint8_t *data, CK_ULONG length, CK_ULONG k, Prepared *out)
{
    if (!IsRaw(m)) {
        out->hashAlg = HashToSign(m);
        out->hashData = true;
        return CKR_OK;
    }
    // 36 bytes are an MD5 digest and a SHA-1 digest in a row (16 + 20), which carry no DigestInfo
    // that the search below could find.
    if (length == 36) {
        out->hashAlg = P11_HASH_MD5_SHA1;
        memcpy(out->value, data, 36);
        out->valueLen = 36;
        return CKR_OK;
    }
    CK_ULONG digestLen = 0;
    if (p11_find_digest_info(data, length, &out->hashAlg, out->value, &digestLen)) {
        out->valueLen = digestLen;
        return CKR_OK;
    }
    // Keeps the block inside value and keeps k - length from wrapping below zero.
    if (k > 512 || length > k)
        return CKR_DATA_LEN_RANGE;
    uint32_t k32 = uint32_t(k);
    uint8_t *block = out->value + 4;
    if (m == CKM_RSA_PKCS) {
        if (p11_pkcs1_pad(1, data, length, k, block) != CKR_OK)
            return CKR_DATA_INVALID;
    } else {
        // Zeros go in front so that the big-endian number stays the same: with k = 256 and 200
        // bytes of data, 56 zero bytes come first.
        memset(block, 0, k - length);
        memcpy(block + (k - length), data, length);
    }
    // Load hands over value without a length, so the block carries its own in front; for k = 256,
    // valueLen is 260.
    memcpy(out->value, &k32, 4); // host byte order
    out->valueLen = 4 + k;
    out->hashAlg = P11_HASH_RAW_BLOCK;
    return CKR_OK;
}

// Creates the context's hash object when it has none.
CK_RV EnsureHash(P11Stage *stage, CK_MECHANISM_TYPE hashAlg)
{
    // An existing object is kept and hashAlg is then ignored. That is how the final step of a
    // multi-part operation goes on with the object its updates have fed.
    if (stage->sign->hashSession)
        return CKR_OK;
    uint32_t hash = 0;
    CK_RV rv = token_hash_init(stage->slot, hashAlg, &hash);
    if (rv == CKR_OK)
        stage->sign->hashSession = hash;
    return rv;
}

// Feeds and finishes the hash object, or sets its value.
CK_RV Load(P11Stage *stage, const Prepared &p, const uint8_t *data, CK_ULONG length)
{
    // Needs EnsureHash to have succeeded first. The digest is not fetched here; signing and
    // verifying are given the hash object itself.
    uint32_t hash = stage->sign->hashSession;
    if (p.hashData) {
        // The final steps come with a null input of length 0, which must not be sent as an update.
        CK_RV rv = length ? token_hash_update(hash, data, length) : CKR_OK;
        return rv == CKR_OK ? token_hash_final(hash, nullptr, nullptr) : rv;
    }
    return token_hash_set_value(hash, p.value);
}

CK_RV RsaDataLength(CK_MECHANISM_TYPE m, CK_ULONG length, CK_ULONG k)
{
    // PKCS #1 type-1 padding takes at least 11 bytes: 00 01, eight FF and 00. With k = 256,
    // CKM_RSA_PKCS takes up to 245 bytes and CKM_RSA_X_509 up to 256; hashing mechanisms pass with
    // any length.
    if ((m == CKM_RSA_PKCS && length + 11 > k) || (m == CKM_RSA_X_509 && length > k))
        return CKR_DATA_LEN_RANGE;
    return CKR_OK;
}

CK_RV RsaSign(P11Stage *stage)
{
    CK_ULONG k = p11_rsa_modulus_length(stage->key);
    if (k == 0)
        return CKR_GENERAL_ERROR;
    CK_RV rv = CKR_OK;
    // A size query is answered before the hash object is created or finished, so it leaves the
    // operation as it was.
    if (!stage->out) {
        *stage->outLen = k;
        return CKR_OK;
    }
    if ((rv = RsaDataLength(stage->mechanism, stage->inLen, k)) != CKR_OK)
        return rv;
    // Must stay ahead of Load, which finishes the hash object: a call repeated with a larger
    // buffer could not finish it again.
    if (*stage->outLen < k) {
        *stage->outLen = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    Prepared p;
    rv = Prepare(stage->mechanism, stage->in, stage->inLen, k, &p);
    if (rv == CKR_OK && !object_is_token(stage->key))
        rv = CKR_GENERAL_ERROR;
    if (rv == CKR_OK)
        rv = EnsureHash(stage, p.hashAlg);
    if (rv == CKR_OK)
        rv = Load(stage, p, stage->in, stage->inLen);
    if (rv == CKR_OK)
        rv = token_sign(p.hashAlg, stage->slot, stage->sign->key, stage->sign->hashSession, stage->out,
                        stage->outLen);
    // A token signs raw data up to a length of its own (a type-1 card: the
    // data part of a PKCS#1 type-1 block, which it pads itself); longer data
    // is refused before any command, for its length.
    if (rv == kDriverOutOfRange && IsRaw(stage->mechanism))
        rv = CKR_DATA_LEN_RANGE;
    // Each path after Prepare falls through to this point, so that the copy of the signed value is
    // wiped on failure too; an early return in between would skip it.
    KvMemSafeClear(p.value, sizeof(p.value));
    return rv;
}

CK_RV RsaVerify(P11Stage *stage)
{
    CK_ULONG k = p11_rsa_modulus_length(stage->key);
    if (k == 0)
        return CKR_GENERAL_ERROR;
    if (stage->signatureLen != k)
        return CKR_SIGNATURE_LEN_RANGE;
    CK_RV rv = RsaDataLength(stage->mechanism, stage->inLen, k);
    if (rv != CKR_OK)
        return rv;
    Prepared p;
    rv = Prepare(stage->mechanism, stage->in, stage->inLen, k, &p);
    if (rv == CKR_OK)
        rv = EnsureHash(stage, p.hashAlg);
    if (rv == CKR_OK) {
        CK_RV loaded = Load(stage, p, stage->in, stage->inLen);
        // A failure while hashing ends the call here, since the object would not hold the digest
        // of the whole data.
        if (p.hashData)
            rv = loaded; // a value that cannot be set shows in the verification
    }
    if (rv == CKR_OK)
        rv = token_verify(stage->slot, stage->sign->key, stage->sign->hashSession, stage->signature,
                          stage->signatureLen);
    return rv;
}

// Serves signing and verifying alike. The hash object stays in stage->sign between the calls, and
// the first update creates it.
CK_RV RsaHashUpdate(P11Stage *stage)
{
    CK_MECHANISM_TYPE hashAlg = HashToSign(stage->mechanism);
    if (hashAlg == 0)
        return CKR_FUNCTION_NOT_SUPPORTED; // the raw mechanisms have no multi-part form
    CK_RV rv = EnsureHash(stage, hashAlg);
    return rv == CKR_OK ? token_hash_update(stage->sign->hashSession, stage->in, stage->inLen) : rv;
}

CK_RV RsaSignFinal(P11Stage *stage)
{
    // With the input emptied, RsaSign sends no further data: Load only finishes the object that
    // the updates filled.
    stage->in = nullptr;
    stage->inLen = 0;
    return RsaSign(stage);
}

CK_RV RsaVerifyFinal(P11Stage *stage)
{
    // Only the data is emptied; the signature has its own fields in the stage and is still checked
    // against k.
    stage->in = nullptr;
    stage->inLen = 0;
    return RsaVerify(stage);
}

// Applies the public key on the host and returns what the signature contains, without a hash
// object. Nothing is compared with expected data, so for a hashing mechanism the caller gets the
// content of the padding as it stands.
CK_RV RsaVerifyRecover(P11Stage *stage)
{
    CK_ULONG k = p11_rsa_modulus_length(stage->key);
    if (k == 0)
        return CKR_GENERAL_ERROR;
    // The signature comes as the stage's input.
    if (stage->inLen != k)
        return CKR_SIGNATURE_LEN_RANGE;
    // A length above zero does not prove that the modulus is there, as p11_rsa_modulus_length also
    // accepts CKA_MODULUS_BITS alone.
    if (!attr_find(stage->key, CKA_MODULUS) || !attr_find(stage->key, CKA_PUBLIC_EXPONENT))
        return CKR_GENERAL_ERROR;
    bool unpad = stage->mechanism == CKM_RSA_PKCS || HashToSign(stage->mechanism) != 0;
    if (!unpad && stage->mechanism != CKM_RSA_X_509)
        return CKR_MECHANISM_INVALID;
    uint8_t block[512];
    CK_ULONG blockLen = 0;
    CK_RV rv = p11_rsa_public(stage->key, stage->in, block, &blockLen);
    // An unsuitable key size is reported as such; any other failure of the public operation counts
    // against the signature.
    if (rv == CKR_KEY_SIZE_RANGE)
        return rv;
    if (rv != CKR_OK)
        return CKR_SIGNATURE_INVALID;
    uint8_t recovered[512];
    uint32_t recoveredLen = uint32_t(blockLen);
    if (unpad) {
        if (KvPaddingRemove(block, uint32_t(blockLen), KV_PAD_PKCS1_TYPE1, uint32_t(blockLen), recovered,
                            &recoveredLen) != KV_OK)
            return CKR_SIGNATURE_INVALID;
    } else {
        memcpy(recovered, block, blockLen);
    }
    // The result's length is known only after unpadding, so the buffer is judged this late: a
    // 256-byte signature over a SHA-256 DigestInfo yields 51 bytes. When the rule returns true, rv
    // holds the call's answer.
    if (p11_length_rule(stage->out, stage->outLen, recoveredLen, &rv))
        return rv;
    memcpy(stage->out, recovered, recoveredLen);
    *stage->outLen = recoveredLen;
    return CKR_OK;
}

// ---- SM2 ----

constexpr CK_ULONG kSm2SignatureBound = 72;

// The vendor mechanism numbers are read at run time; the test for 0 keeps an unset number from
// matching a mechanism of 0.
bool IsSm3Sign(CK_MECHANISM_TYPE m) { return m != 0 && m == g_p11Vendor.CKM_SM2_SM3_SIGN; }

// Brings the SM3 hash object to its finished state, either by hashing the message or by setting a
// digest the caller computed. The sign and verify paths both need this before they use the token.
CK_RV Sm2Load(P11Stage *stage, bool final)
{
    CK_MECHANISM_TYPE m = stage->mechanism;
    bool hashData = IsSm3Sign(m);
    if (!hashData && (m == 0 || m != g_p11Vendor.CKM_SM2_SIGN))
        return CKR_MECHANISM_INVALID;
    // The digest form takes exactly 32 bytes, the size of an SM3 digest, in a single call.
    if (!hashData && (final || stage->inLen != 32))
        return CKR_DATA_INVALID;
    CK_RV rv = EnsureHash(stage, g_p11Vendor.CKM_SM3);
    if (rv != CKR_OK)
        return rv;
    uint32_t hash = stage->sign->hashSession;
    if (!hashData)
        return token_hash_set_value(hash, stage->in);
    // In a final step the stage's input is ignored, because the message already came through
    // Sm2HashUpdate.
    if (!final && stage->inLen)
        rv = token_hash_update(hash, stage->in, stage->inLen);
    return rv == CKR_OK ? token_hash_final(hash, nullptr, nullptr) : rv;
}

CK_RV Sm2SignCommon(P11Stage *stage, bool final)
{
    CK_RV rv = CKR_OK;
    // The bound is the longest DER form: two INTEGERs of 2 + 33 bytes make 70, and the SEQUENCE
    // header adds 2. A buffer is measured against 72 even if the signature turns out shorter;
    // outLen gets the true size at the end.
    if (p11_length_rule(stage->out, stage->outLen, kSm2SignatureBound, &rv))
        return rv;
    // Sm2Load tests this too; testing it here reports wrong input ahead of a key that is not on
    // the token.
    if (!IsSm3Sign(stage->mechanism) && (final || stage->inLen != 32))
        return CKR_DATA_INVALID;
    if (!object_is_token(stage->key))
        return CKR_GENERAL_ERROR;
    rv = Sm2Load(stage, final);
    uint8_t raw[128];
    CK_ULONG rawLen = sizeof(raw);
    if (rv == CKR_OK)
        rv = token_sign(g_p11Vendor.CKM_SM3, stage->slot, stage->sign->key, stage->sign->hashSession, raw,
                        &rawLen);
    if (rv == CKR_OK) {
        // Limits the size instead of truncating it: a buffer length of 0x100000010 would otherwise
        // shrink to 16.
        uint32_t size = uint32_t(*stage->outLen > 0xFFFFFFFFul ? 0xFFFFFFFFul : *stage->outLen);
        rv = KvDerEncodeSm2Signature(raw, uint32_t(rawLen), stage->out, &size);
        if (rv == CKR_OK)
            *stage->outLen = size;
    }
    return rv;
}

CK_RV Sm2VerifyCommon(P11Stage *stage, bool final)
{
    CK_RV rv = Sm2Load(stage, final);
    if (rv != CKR_OK)
        return rv;
    // Room for r and s at 32 bytes each, the form the token verifies, while the caller's signature
    // is DER.
    uint8_t raw[64];
    uint32_t rawLen = sizeof(raw);
    // A length beyond 32 bits is passed as 0, because its low half could look like a real one:
    // 0x100000046 would read as 70.
    rv = KvDerDecodeSm2Signature(stage->signature,
                                 uint32_t(stage->signatureLen > 0xFFFFFFFFul ? 0 : stage->signatureLen), raw,
                                 &rawLen);
    if (rv != CKR_OK)
        return rv;
    return token_verify(stage->slot, stage->sign->key, stage->sign->hashSession, raw, rawLen);
}

// The flag tells a single call, whose data is in the stage, from the end of a multi-part
// operation, whose data is already hashed.
CK_RV Sm2Sign(P11Stage *stage) { return Sm2SignCommon(stage, false); }
CK_RV Sm2SignFinal(P11Stage *stage) { return Sm2SignCommon(stage, true); }
CK_RV Sm2Verify(P11Stage *stage) { return Sm2VerifyCommon(stage, false); }
CK_RV Sm2VerifyFinal(P11Stage *stage) { return Sm2VerifyCommon(stage, true); }

CK_RV Sm2HashUpdate(P11Stage *stage)
{
    CK_RV rv = EnsureHash(stage, g_p11Vendor.CKM_SM3);
    return rv == CKR_OK ? token_hash_update(stage->sign->hashSession, stage->in, stage->inLen) : rv;
}

CK_RV KeyCheck(P11Stage *stage, CK_ULONG keyType)
{
    // Only the parameter's length is tested, and only when the stage carries a mechanism.
    if (stage->init && stage->init->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG type = ~0ul;
    if (!p11_attr_ulong(stage->key, CKA_KEY_TYPE, &type) || type != keyType)
        return CKR_KEY_TYPE_INCONSISTENT;
    switch (stage->kind) {
    case P11_OP_ENCRYPT:
    case P11_OP_DECRYPT:
    case P11_OP_SIGN:
    case P11_OP_VERIFY:
        return CKR_OK;
    default:
        return CKR_GENERAL_ERROR;
    }
}

} // namespace

// Gives the length in bytes, or 0 when the key tells neither modulus nor bit count, which the
// callers here turn into CKR_GENERAL_ERROR. The stored modulus wins; otherwise 2048 bits give 256.
CK_ULONG p11_rsa_modulus_length(const P11Object *key)
{
    const P11Attribute *modulus = attr_find(key, CKA_MODULUS);
    if (modulus && modulus->length > 0)
        return modulus->length;
    CK_ULONG bits = 0;
    if (p11_attr_ulong(key, CKA_MODULUS_BITS, &bits))
        return bits / 8;
    return 0;
}

// Accepts a bare DigestInfo or one inside a full type-1 block. The digest buffer needs room for 64
// bytes, the SHA-512 size, and the outputs are written only on a match.
bool p11_find_digest_info(const uint8_t *data, CK_ULONG length, CK_MECHANISM_TYPE *mechanism, uint8_t *digest,
                          CK_ULONG *digestLen)
{
    // Declared outside the block below because data may point into it during the search.
    uint8_t unpadded[512];
    // These are the block sizes of 1024, 2048 and 4096-bit keys. Input that does not unpad is
    // searched as it came.
    if (length == 128 || length == 256 || length == 512) {
        uint32_t n = sizeof(unpadded);
        if (KvPaddingRemove(data, uint32_t(length), KV_PAD_PKCS1_TYPE1, uint32_t(length), unpadded, &n) ==
            KV_OK) {
            data = unpadded;
            length = n;
        }
    }
    for (const DigestInfoRow &row : kDigestInfo) {
        CK_ULONG size = row.prefix[row.prefixLen - 1];
        // The exact length is tested first, so memcmp stays within data and trailing bytes rule
        // out a match. The rows add up to 34, 35, 51, 67 and 83 bytes, so at most one can fit.
        if (length == row.prefixLen + size && memcmp(data, row.prefix, row.prefixLen) == 0) {
            *mechanism = row.mechanism;
            memcpy(digest, data + row.prefixLen, size);
            *digestLen = size;
            return true;
        }
    }
    return false;
}

CK_RV p11_rsa_check(P11Stage *stage) { return KeyCheck(stage, CKK_RSA); }
CK_RV p11_sm2_check(P11Stage *stage) { return KeyCheck(stage, g_p11Vendor.CKK_SM2); }

CK_RV p11_no_multipart(P11Stage *) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV p11_refuse(P11Stage *) { return CKR_MECHANISM_INVALID; }

// The entries go by position, and the handlers share one signature: two swapped lines would still
// compile and run the wrong step. RSA encryption and decryption work in one call only, hence
// p11_no_multipart in their update and final places.
const P11MechOps g_p11RsaOps = {
    0x3F3,
    p11_rsa_check,
    p11_rsa_encrypt,
    p11_no_multipart,
    p11_no_multipart,
    p11_rsa_decrypt,
    p11_no_multipart,
    p11_no_multipart,
    RsaSign,
    RsaHashUpdate,
    RsaSignFinal,
    RsaVerify,
    RsaHashUpdate,
    RsaVerifyFinal,
    RsaSign,
    RsaVerifyRecover,
};

// Same order as the RSA table. SM2 encrypts and decrypts in parts as well, while the two recover
// places refuse the mechanism.
const P11MechOps g_p11Sm2Ops = {
    0x3F3,
    p11_sm2_check,
    p11_sm2_encrypt,
    p11_sm2_encrypt_update,
    p11_sm2_encrypt_final,
    p11_sm2_decrypt,
    p11_sm2_decrypt_update,
    p11_sm2_decrypt_final,
    Sm2Sign,
    Sm2HashUpdate,
    Sm2SignFinal,
    Sm2Verify,
    Sm2HashUpdate,
    Sm2VerifyFinal,
    p11_refuse,
    p11_refuse,
};
