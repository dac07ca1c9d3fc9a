// RSA and SM2 encryption and decryption: RSA encryption on the host with
// the public key's modulus and exponent, RSA decryption on the token, and
// SM2 in both directions on the token, one-shot and in parts.
#include "kvbase.h"
#include "kvpkcs11.h"

#include <string.h>

namespace {

// The word handed to the container's decrypt and encrypt. RSA decryption
// asks for the raw block. For SM2 keys the word is the final flag: an SM2
// operation reaches the token only once, in final mode, over the whole
// message or ciphertext.
constexpr uint32_t kModeRaw = 1u | 0x80000000u;
constexpr uint32_t kSm2Final = 1;
// An SM2 ciphertext is the message and C1 (64 bytes) and C3 (32 bytes).
constexpr CK_ULONG kSm2Overhead = 96;
// PKCS#1 type-2 padding: 00 02, at least eight non-zero bytes, 00.
constexpr CK_ULONG kMinRandomPad = 8;

bool IsSm2Cipher(CK_MECHANISM_TYPE m)
{
    return m != 0 && (m == g_p11Vendor.CKM_SM2_ENCRYPT || m == g_p11Vendor.CKM_SM2_ENCRYPT_ALT);
}

bool IsRsaHash(CK_MECHANISM_TYPE m)
{
    return m == CKM_MD2_RSA_PKCS || m == CKM_MD5_RSA_PKCS || m == CKM_SHA1_RSA_PKCS ||
           m == CKM_SHA256_RSA_PKCS || m == CKM_SHA384_RSA_PKCS || m == CKM_SHA512_RSA_PKCS;
}

// All ones when a equals b, else zero; no branch on the values.
CK_ULONG MaskEqual(CK_ULONG a, CK_ULONG b)
{
    CK_ULONG d = a ^ b;
    return CK_ULONG(0) - (((d | (CK_ULONG(0) - d)) >> (sizeof(CK_ULONG) * 8 - 1)) ^ 1);
}

// All ones when a < b (both below 2^63).
CK_ULONG MaskLess(CK_ULONG a, CK_ULONG b) { return CK_ULONG(0) - ((a - b) >> (sizeof(CK_ULONG) * 8 - 1)); }

// Removes PKCS#1 type-2 padding from a decrypted block: 00 02, at least
// eight non-zero bytes, 00, then the message, which may be empty. The scan
// takes the same path for every block, so that its time tells nothing of
// where a bad block went wrong.
CK_RV RemoveType2(const uint8_t *block, CK_ULONG length, CK_ULONG *start)
{
    if (length < 3 + kMinRandomPad)
        return CKR_ENCRYPTED_DATA_INVALID;
    CK_ULONG good = MaskEqual(block[0], 0) & MaskEqual(block[1], 2);
    CK_ULONG zeroAt = 0, found = 0;
    for (CK_ULONG i = 2; i < length; ++i) {
        CK_ULONG isZero = MaskEqual(block[i], 0);
        zeroAt |= isZero & ~found & i;
        found |= isZero;
    }
    good &= found & ~MaskLess(zeroAt, 2 + kMinRandomPad);
    if (!good)
        return CKR_ENCRYPTED_DATA_INVALID;
    *start = zeroAt + 1;
    return CKR_OK;
}

// A decryption the token refused for what the ciphertext holds (a card
// status of wrong data or length) is a bad ciphertext; other failures keep
// their codes. Only the decryption path reads the statuses so.
CK_RV DecryptionAnswer(CK_RV rv)
{
    const CK_RV sw = rv & 0xFFFFu;
    if ((rv >> 16) == 0xE061u && ((sw >> 8) == 0x67 || (sw >> 8) == 0x6A || sw == 0x6984))
        return CKR_ENCRYPTED_DATA_INVALID;
    return rv;
}

void FreeCarry(P11CipherContext *c)
{
    if (c->sm2Carry) {
        KvMemSafeClear(c->sm2Carry, uint32_t(c->sm2CarryLen));
        KvMemFree(reinterpret_cast<void **>(&c->sm2Carry));
    }
    c->sm2CarryLen = 0;
}

// An SM2 update keeps its input behind what the earlier updates gave and
// outputs nothing; a call without an output buffer only reports that.
CK_RV Sm2Update(P11Stage *stage)
{
    P11CipherContext *c = stage->cipher;
    *stage->outLen = 0;
    if (!stage->out || stage->inLen == 0)
        return CKR_OK;
    const CK_ULONG total = c->sm2CarryLen + stage->inLen;
    if (total < stage->inLen || total > 0xFFFFFFFFul - kSm2Overhead)
        return CKR_DATA_LEN_RANGE;
    uint8_t *grown = nullptr;
    if (KvMemAlloc(reinterpret_cast<void **>(&grown), nullptr, uint32_t(total)) != KV_OK)
        return CKR_HOST_MEMORY;
    if (c->sm2CarryLen)
        memcpy(grown, c->sm2Carry, c->sm2CarryLen);
    memcpy(grown + c->sm2CarryLen, stage->in, stage->inLen);
    FreeCarry(c);
    c->sm2Carry = grown;
    c->sm2CarryLen = total;
    return CKR_OK;
}

// The length a decryption of an SM2 ciphertext gives, or
// CKR_ENCRYPTED_DATA_LEN_RANGE for one too short to hold a message.
CK_RV Sm2PlainLength(CK_ULONG cipherLen, CK_ULONG *plainLen)
{
    if (cipherLen <= kSm2Overhead)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    *plainLen = cipherLen - kSm2Overhead;
    return CKR_OK;
}

CK_RV Sm2Encrypt(P11Stage *stage, const uint8_t *in, CK_ULONG inLen)
{
    if (inLen == 0)
        return CKR_DATA_LEN_RANGE; // SM2 has no ciphertext of the empty message
    if (inLen > 0xFFFFFFFFul - kSm2Overhead)
        return CKR_DATA_LEN_RANGE;
    CK_RV rv = CKR_OK;
    if (p11_length_rule(stage->out, stage->outLen, inLen + kSm2Overhead, &rv))
        return rv;
    return token_encrypt(stage->slot, stage->cipher->key, stage->out, stage->outLen, in, inLen, kSm2Final);
}

CK_RV Sm2Decrypt(P11Stage *stage, const uint8_t *in, CK_ULONG inLen)
{
    CK_ULONG plainLen = 0;
    CK_RV rv = Sm2PlainLength(inLen, &plainLen);
    if (rv != CKR_OK || p11_length_rule(stage->out, stage->outLen, plainLen, &rv))
        return rv;
    return DecryptionAnswer(
        token_decrypt(stage->slot, stage->cipher->key, stage->out, stage->outLen, in, inLen, kSm2Final));
}

} // namespace

CK_RV p11_pkcs1_pad(uint8_t type, const uint8_t *in, CK_ULONG length, CK_ULONG k, uint8_t *block)
{
    if ((type != 1 && type != 2) || length + 3 + kMinRandomPad > k)
        return CKR_DATA_LEN_RANGE;
    const CK_ULONG filler = k - length - 3;
    block[0] = 0;
    block[1] = type;
    if (type == 1)
        memset(block + 2, 0xFF, filler);
    else if (KvGetRandNoZero(block + 2, uint32_t(filler)) != KV_OK)
        return CKR_FUNCTION_FAILED;
    block[2 + filler] = 0;
    if (length)
        memcpy(block + 3 + filler, in, length);
    return CKR_OK;
}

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
    } else if ((rv = p11_pkcs1_pad(2, stage->in, L, k, block)) != CKR_OK) {
        return rv;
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
    // Private-key operations run on the token: a session key has nothing
    // to decrypt with.
    if (!object_is_token(stage->key))
        return CKR_FUNCTION_FAILED;
    const CK_ULONG k = p11_rsa_modulus_length(stage->key);
    if (k != 0 && stage->inLen != k)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    // The token answers the raw block; the padding is taken off here, so
    // that a bad block and an empty message are told apart from a failure.
    uint8_t work[1024];
    CK_ULONG length = sizeof(work);
    CK_RV rv = DecryptionAnswer(
        token_decrypt(stage->slot, stage->cipher->key, work, &length, stage->in, stage->inLen, kModeRaw));
    if (rv != CKR_OK)
        return rv;
    CK_ULONG start = 0;
    if (stage->mechanism == CKM_RSA_PKCS)
        rv = RemoveType2(work, length, &start);
    if (rv == CKR_OK && !p11_length_rule(stage->out, stage->outLen, length - start, &rv)) {
        if (length > start)
            memcpy(stage->out, work + start, length - start);
        *stage->outLen = length - start;
    }
    KvMemSafeClear(work, sizeof(work));
    return rv;
}

CK_RV p11_sm2_encrypt(P11Stage *stage)
{
    if (!IsSm2Cipher(stage->mechanism))
        return CKR_MECHANISM_INVALID;
    return Sm2Encrypt(stage, stage->in, stage->inLen);
}

CK_RV p11_sm2_encrypt_update(P11Stage *stage) { return Sm2Update(stage); }

// The whole message in one final-mode call: one ciphertext, as C_Encrypt
// of the message gives it.
CK_RV p11_sm2_encrypt_final(P11Stage *stage)
{
    P11CipherContext *c = stage->cipher;
    CK_RV rv = Sm2Encrypt(stage, c->sm2Carry, c->sm2CarryLen);
    if (rv == CKR_OK && stage->out)
        FreeCarry(c);
    return rv;
}

CK_RV p11_sm2_decrypt(P11Stage *stage)
{
    if (!object_is_token(stage->key))
        return CKR_FUNCTION_FAILED;
    if (!IsSm2Cipher(stage->mechanism))
        return CKR_MECHANISM_INVALID;
    if (!stage->out) {
        *stage->outLen = stage->inLen; // an upper bound
        return CKR_OK;
    }
    return Sm2Decrypt(stage, stage->in, stage->inLen);
}

CK_RV p11_sm2_decrypt_update(P11Stage *stage) { return Sm2Update(stage); }

// The whole ciphertext in one final-mode call: the token opens only whole
// ciphertexts, and the Slot layer retries the other component order only
// for one.
CK_RV p11_sm2_decrypt_final(P11Stage *stage)
{
    P11CipherContext *c = stage->cipher;
    if (!object_is_token(stage->key))
        return CKR_FUNCTION_FAILED;
    CK_RV rv = Sm2Decrypt(stage, c->sm2Carry, c->sm2CarryLen);
    if (rv == CKR_OK && stage->out)
        FreeCarry(c);
    return rv;
}
