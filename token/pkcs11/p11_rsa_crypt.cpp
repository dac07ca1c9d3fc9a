// RSA and SM2 encryption and decryption: RSA encryption on the host with
// the public key's modulus and exponent, RSA decryption on the token, and
// SM2 in both directions on the token, one-shot and in parts.
#include "kvbase.h"
#include "kvpkcs11.h"

#include <string.h>

namespace {

// Padding modes handed to the container's decrypt and encrypt.
constexpr uint32_t kModePkcs1 = 1;
constexpr uint32_t kModeRaw = 1u | 0x80000000u;
constexpr CK_RV kNotATokenKey = ~CK_RV(0);
constexpr CK_ULONG kSm2EncryptUnit = 64;
constexpr CK_ULONG kSm2DecryptUnit = 128;

bool IsSm2Cipher(CK_MECHANISM_TYPE m)
{
    return m != 0 && (m == g_p11Vendor.CKM_SM2_ENCRYPT || m == g_p11Vendor.CKM_SM2_ENCRYPT_ALT);
}

bool IsRsaHash(CK_MECHANISM_TYPE m)
{
    return m == CKM_MD2_RSA_PKCS || m == CKM_MD5_RSA_PKCS || m == CKM_SHA1_RSA_PKCS ||
           m == CKM_SHA256_RSA_PKCS || m == CKM_SHA384_RSA_PKCS || m == CKM_SHA512_RSA_PKCS;
}

// Removes PKCS#1 type-2 padding: 00 02, filler up to the first zero at
// index 2 or later, then the message (which must not be empty).
CK_RV RemoveType2(const uint8_t *block, CK_ULONG length, CK_ULONG *start)
{
    if (length < 3 || block[0] != 0x00 || block[1] != 0x02)
        return CKR_DATA_INVALID;
    for (CK_ULONG i = 2; i < length; ++i) {
        if (block[i] == 0) {
            if (i + 1 >= length)
                return CKR_DATA_INVALID;
            *start = i + 1;
            return CKR_OK;
        }
    }
    return CKR_DATA_INVALID;
}

void FreeCarry(P11CipherContext *c)
{
    if (c->sm2Carry) {
        KvMemSafeClear(c->sm2Carry, uint32_t(c->sm2CarryLen));
        KvMemFree(reinterpret_cast<void **>(&c->sm2Carry));
    }
    c->sm2CarryLen = 0;
}

CK_RV SetCarry(P11CipherContext *c, const uint8_t *data, CK_ULONG length)
{
    uint8_t *copy = nullptr;
    if (length > 0xFFFFFFFFul ||
        KvMemAlloc(reinterpret_cast<void **>(&copy), data, uint32_t(length ? length : 1)) != KV_OK)
        return CKR_HOST_MEMORY;
    FreeCarry(c);
    c->sm2Carry = copy;
    c->sm2CarryLen = length;
    return CKR_OK;
}

typedef CK_RV (*ContainerOp)(CK_ULONG slot, CK_OBJECT_HANDLE key, uint8_t *out, CK_ULONG *outLen,
                             const uint8_t *in, CK_ULONG inLen, uint32_t mode);

// An SM2 update: the first update only keeps its input; later ones process
// all but the last unit (or its remainder) of carry and input.
CK_RV Sm2Update(P11Stage *stage, ContainerOp op, CK_ULONG unit)
{
    P11CipherContext *c = stage->cipher;
    // carryLen records whether the previous update had an output buffer.
    if (!c->multiPart || c->carryLen == 0) {
        CK_RV rv = SetCarry(c, stage->in, stage->inLen);
        if (rv != CKR_OK)
            return rv;
        c->carryLen = stage->out ? 1 : 0;
        *stage->outLen = 0;
        return CKR_OK;
    }
    CK_ULONG t = c->sm2CarryLen + stage->inLen;
    uint8_t *all = nullptr;
    if (t > 0xFFFFFFFFul || KvMemAlloc(reinterpret_cast<void **>(&all), nullptr, uint32_t(t)) != KV_OK)
        return CKR_HOST_MEMORY;
    memcpy(all, c->sm2Carry, c->sm2CarryLen);
    memcpy(all + c->sm2CarryLen, stage->in, stage->inLen);
    CK_ULONG held = t % unit ? t % unit : unit;
    CK_ULONG processed = t > held ? t - held : 0;
    CK_RV rv = CKR_OK;
    if (processed > 0)
        rv = op(stage->slot, c->key, stage->out, stage->outLen, all, processed, kModePkcs1);
    else
        *stage->outLen = 0;
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
        FreeCarry(c);
    else if (rv == CKR_OK && stage->out)
        rv = SetCarry(c, all + processed, t - processed);
    c->carryLen = stage->out ? 1 : 0;
    KvMemSafeClear(all, uint32_t(t));
    KvMemFree(reinterpret_cast<void **>(&all));
    return rv;
}

CK_RV Sm2Final(P11Stage *stage, ContainerOp op)
{
    P11CipherContext *c = stage->cipher;
    if (!c->sm2Carry && stage->mechanism == g_p11Vendor.CKM_SM2_ENCRYPT && op == token_decrypt)
        return CKR_HOST_MEMORY;
    CK_RV rv = op(stage->slot, c->key, stage->out, stage->outLen, c->sm2Carry, c->sm2CarryLen, kModePkcs1);
    if (rv != CKR_OK || stage->out)
        FreeCarry(c);
    return rv;
}

} // namespace

CK_RV p11_rsa_public(const P11Object *key, const uint8_t *in, uint8_t *out, CK_ULONG *k)
{
    const P11Attribute *n = attr_find(key, CKA_MODULUS);
    const P11Attribute *e = attr_find(key, CKA_PUBLIC_EXPONENT);
    if (!n || !e)
        return CKR_GENERAL_ERROR;
    if (n->length > 512 || e->length > 512 || (n->length != 128 && n->length != 256 && n->length != 512))
        return CKR_KEY_SIZE_RANGE;
    const uint8_t *exponent = e->value;
    CK_ULONG eLen = e->length;
    while (eLen > 0 && exponent[0] == 0) {
        ++exponent;
        --eLen;
    }
    if (eLen == 0 || eLen > 4)
        return CKR_KEY_SIZE_RANGE;
    KvResult rc = KvRsaEnc(uint32_t(n->length), n->value, exponent, uint32_t(eLen), in, out);
    if (rc != KV_OK)
        return rc;
    *k = n->length;
    return CKR_OK;
}

CK_RV p11_rsa_encrypt(P11Stage *stage)
{
    const P11Attribute *n = attr_find(stage->key, CKA_MODULUS);
    if (!n || !attr_find(stage->key, CKA_PUBLIC_EXPONENT))
        return CKR_GENERAL_ERROR;
    CK_ULONG k = n->length, L = stage->inLen;
    CK_MECHANISM_TYPE m = stage->mechanism;
    if (m == CKM_RSA_PKCS) {
        if (L + 11 > k)
            return CKR_DATA_LEN_RANGE;
    } else if (m == CKM_RSA_X_509) {
        if (L > k)
            return CKR_DATA_LEN_RANGE;
    } else if (!IsRsaHash(m)) {
        return CKR_MECHANISM_INVALID;
    }
    CK_RV rv = CKR_OK;
    if (p11_length_rule(stage->out, stage->outLen, k, &rv))
        return rv;
    if (k != 128 && k != 256 && k != 512)
        return CKR_KEY_SIZE_RANGE;
    uint8_t block[512];
    if (m == CKM_RSA_X_509) {
        memset(block, 0, k - L);
        memcpy(block + (k - L), stage->in, L);
    } else {
        uint32_t padded = uint32_t(k);
        KvResult rc = KvPadding(stage->in, uint32_t(L), KV_PAD_PKCS1_TYPE2, uint32_t(k), block, &padded);
        if (rc == KV_ERR_PARAM)
            return CKR_DATA_LEN_RANGE;
        if (rc != KV_OK)
            return rc;
    }
    CK_ULONG written = 0;
    rv = p11_rsa_public(stage->key, block, stage->out, &written);
    KvMemSafeClear(block, sizeof(block));
    if (rv == CKR_OK)
        *stage->outLen = written;
    return rv;
}

CK_RV p11_rsa_decrypt(P11Stage *stage)
{
    if (!object_is_token(stage->key))
        return kNotATokenKey;
    uint8_t work[1024];
    CK_ULONG length = sizeof(work);
    uint32_t mode = stage->mechanism == CKM_RSA_PKCS ? kModePkcs1 : kModeRaw;
    CK_RV rv = token_decrypt(stage->slot, stage->cipher->key, work, &length, stage->in, stage->inLen, mode);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG start = 0;
    if (length == stage->inLen && stage->mechanism == CKM_RSA_PKCS) {
        rv = RemoveType2(work, length, &start);
        if (rv != CKR_OK) {
            KvMemSafeClear(work, sizeof(work));
            return rv;
        }
    }
    CK_ULONG size = length - start;
    if (!p11_length_rule(stage->out, stage->outLen, size, &rv)) {
        memcpy(stage->out, work + start, size);
        *stage->outLen = size;
    }
    KvMemSafeClear(work, sizeof(work));
    return rv;
}

CK_RV p11_sm2_encrypt(P11Stage *stage)
{
    if (!IsSm2Cipher(stage->mechanism))
        return CKR_MECHANISM_INVALID;
    return token_encrypt(stage->slot, stage->cipher->key, stage->out, stage->outLen, stage->in, stage->inLen,
                         kModePkcs1);
}

CK_RV p11_sm2_encrypt_update(P11Stage *stage) { return Sm2Update(stage, token_encrypt, kSm2EncryptUnit); }

CK_RV p11_sm2_encrypt_final(P11Stage *stage) { return Sm2Final(stage, token_encrypt); }

CK_RV p11_sm2_decrypt(P11Stage *stage)
{
    if (!object_is_token(stage->key))
        return kNotATokenKey;
    if (!IsSm2Cipher(stage->mechanism))
        return CKR_MECHANISM_INVALID;
    if (!stage->out) {
        *stage->outLen = stage->inLen; // an upper bound
        return CKR_OK;
    }
    return token_decrypt(stage->slot, stage->cipher->key, stage->out, stage->outLen, stage->in, stage->inLen,
                         kModePkcs1);
}

CK_RV p11_sm2_decrypt_update(P11Stage *stage) { return Sm2Update(stage, token_decrypt, kSm2DecryptUnit); }

CK_RV p11_sm2_decrypt_final(P11Stage *stage) { return Sm2Final(stage, token_decrypt); }
