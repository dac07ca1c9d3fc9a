// Host-side hashing: the digest table, the HMAC signature mechanisms and
// the two SSL3 MACs, all over the base library's hash and HMAC contexts.
#include "kvbase.h"
#include "kvpkcs11.h"

#include <string.h>

namespace {

// Runs digests, HMAC and SSL3 MACs as init, update and final steps, reached through the three
// operation tables at the end. The digest steps also drive the SSL3 MACs, which go through them
// twice, for an inner and an outer hash, on a context inside the signature state. HMAC keeps a
// handle of its own in that state, made by its init and fed the same way for signing and
// verifying. Digest and signing calls settle the output length before they finish a hash, so a
// call that ends at that test leaves the running state as it was.
struct DigestRow {
    CK_MECHANISM_TYPE mechanism; // 0: the vendor SM3 mechanism
    uint32_t hashId;
    CK_ULONG length;
};
const DigestRow kDigests[] = {
    {CKM_MD5, KV_HASH_MD5, 16},       {CKM_SHA_1, KV_HASH_SHA1, 20},    {CKM_SHA256, KV_HASH_SHA256, 32},
    {CKM_SHA384, KV_HASH_SHA384, 48}, {CKM_SHA512, KV_HASH_SHA512, 64}, {0, KV_HASH_SM3, 32},
};

// The new hash is made before the old one is released, so a failed start leaves the context's
// earlier hash and length untouched. Ssl3Outer relies on the replacement to swap its finished
// inner hash for a fresh outer one.
CK_RV DigestInit(P11DigestContext *context, CK_MECHANISM_TYPE mechanism)
{
    uint32_t hashId = 0;
    CK_ULONG length = 0;
    if (!p11_digest_mechanism(mechanism, &hashId, &length))
        return CKR_MECHANISM_INVALID;
    BlkHashCtxTag *hash = nullptr;
    if (KvHashInit(&hash, nullptr, hashId) != KV_OK || !hash)
        return CKR_HOST_MEMORY;
    p11_digest_release(context);
    context->hash = hash;
    context->digestLen = length;
    return CKR_OK;
}

CK_RV DigestUpdate(P11DigestContext *context, const uint8_t *in, CK_ULONG inLen)
{
    // The hash takes 32-bit lengths: longer input goes in pieces.
    while (inLen > 0) {
        // A piece is at most 1 GiB: 2.5 GiB of input is hashed as 1, 1 and 0.5 GiB. Empty input
        // skips the loop, so a null pointer with length 0 is not read.
        uint32_t piece = inLen > 0x40000000ul ? 0x40000000u : uint32_t(inLen);
        KvResult rc = KvHashUpdate(context->hash, in, piece);
        if (rc != KV_OK)
            return rc;
        in += piece;
        inLen -= piece;
    }
    context->multiPart = 1;
    return CKR_OK;
}

CK_RV DigestFinal(P11DigestContext *context, uint8_t *out, CK_ULONG *outLen)
{
    CK_RV rv = CKR_OK;
    // A true result ends the call with the rule's own code while the hash is still unfinished, so
    // the caller can come again.
    if (p11_length_rule(out, outLen, context->digestLen, &rv))
        return rv;
    KvResult rc = KvHashFinal(context->hash, out);
    if (rc != KV_OK)
        return rc;
    *outLen = context->digestLen;
    return CKR_OK;
}

CK_RV Digest(P11DigestContext *context, const uint8_t *in, CK_ULONG inLen, uint8_t *out, CK_ULONG *outLen)
{
    CK_RV rv = CKR_OK;
    // Tested before any input is hashed: a caller who repeats the call after a length answer would
    // otherwise have the data hashed twice.
    if (p11_length_rule(out, outLen, context->digestLen, &rv))
        return rv;
    rv = DigestUpdate(context, in, inLen);
    return rv == CKR_OK ? DigestFinal(context, out, outLen) : rv;
}

// The key bytes of a MAC key (empty when the key has no CKA_VALUE).
void KeyValue(const P11Object *key, const uint8_t **value, uint32_t *length)
{
    const P11Attribute *a = attr_find(key, CKA_VALUE);
    *value = a ? a->value : nullptr;
    *length = a ? uint32_t(a->length) : 0;
}

// ---- HMAC ----

CK_RV HmacInit(P11Stage *stage)
{
    CK_MECHANISM_TYPE m = stage->mechanism;
    // Only a signature context holds an HMAC state.
    if ((m != CKM_MD5_HMAC && m != CKM_SHA_1_HMAC) || !stage->sign)
        return CKR_MECHANISM_INVALID;
    if (stage->init && stage->init->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG keyType = ~0ul;
    if (!p11_attr_ulong(stage->key, CKA_KEY_TYPE, &keyType) || keyType != CKK_GENERIC_SECRET)
        return CKR_KEY_TYPE_INCONSISTENT;
    const uint8_t *value = nullptr;
    uint32_t length = 0;
    KeyValue(stage->key, &value, &length);
    // A generic secret without a value cannot key a MAC.
    if (length == 0)
        return CKR_KEY_TYPE_INCONSISTENT;
    uint32_t hashId = m == CKM_MD5_HMAC ? KV_HASH_MD5 : KV_HASH_SHA1;
    BlkHmacCtxTag *hmac = nullptr;
    // A handle left by a failed start is released here, since the signature context does not have
    // it yet.
    if (KvHmacInit(hashId, nullptr, value, length, &hmac) != KV_OK || !hmac) {
        if (hmac)
            KvHmacRelease(hmac);
        return CKR_FUNCTION_FAILED;
    }
    // The signature context holds the handle from here on. Its macLen, 16 for MD5 and 20 for
    // SHA-1, is what later calls demand of output buffers and signatures.
    stage->sign->hmac = hmac;
    stage->sign->macLen = m == CKM_MD5_HMAC ? 16 : 20;
    return CKR_OK;
}

// Feeds in the same pieces as DigestUpdate. It is the update step of both signing and verifying
// and the first half of their one-shot calls. The library's error code is returned unchanged;
// HmacSign turns it into CKR_FUNCTION_FAILED, HmacVerify passes it on.
CK_RV HmacFeed(P11Stage *stage)
{
    const uint8_t *in = stage->in;
    CK_ULONG inLen = stage->inLen;
    while (inLen > 0) {
        uint32_t piece = inLen > 0x40000000ul ? 0x40000000u : uint32_t(inLen);
        KvResult rc = KvHmacUpdate(stage->sign->hmac, in, piece);
        if (rc != KV_OK)
            return rc;
        in += piece;
        inLen -= piece;
    }
    return CKR_OK;
}

CK_RV HmacFinish(P11Stage *stage, uint8_t mac[256], uint32_t *length)
{
    *length = 256;
    return KvHmacFinal(stage->sign->hmac, mac, length) == KV_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV HmacSignFinal(P11Stage *stage)
{
    if (!stage->outLen)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    // A length answer must leave before HmacFinish, which finalises the running HMAC.
    if (p11_length_rule(stage->out, stage->outLen, stage->sign->macLen, &rv))
        return rv;
    uint8_t mac[256];
    uint32_t length = 0;
    rv = HmacFinish(stage, mac, &length);
    // With a shorter result the copy below would read stack bytes that were never written.
    if (rv == CKR_OK && length < stage->sign->macLen)
        rv = CKR_SIGNATURE_LEN_RANGE;
    if (rv == CKR_OK) {
        memcpy(stage->out, mac, stage->sign->macLen);
        *stage->outLen = stage->sign->macLen;
    }
    KvMemSafeClear(mac, sizeof(mac));
    return rv;
}

CK_RV HmacSign(P11Stage *stage)
{
    CK_RV rv = CKR_OK;
    // A call that ends here has not fed its data, so repeating it does not add the data to the MAC
    // twice.
    if (p11_length_rule(stage->out, stage->outLen, stage->sign->macLen, &rv))
        return rv;
    rv = HmacFeed(stage);
    if (rv != CKR_OK)
        return CKR_FUNCTION_FAILED;
    return HmacSignFinal(stage);
}

// Compares the computed MAC with the caller's signature.
CK_RV CompareMac(const uint8_t *mac, CK_ULONG macLen, const uint8_t *signature, CK_ULONG signatureLen)
{
    // The loop below reads macLen bytes from both sides, so unequal lengths must leave first.
    if (signatureLen != macLen)
        return CKR_SIGNATURE_LEN_RANGE;
    // Differences are gathered over the whole length, so the running time does not show where the
    // first mismatch lies. 0x12 against 0x13 leaves 0x01, which later equal bytes cannot clear.
    uint8_t difference = 0;
    for (CK_ULONG i = 0; i < macLen; ++i)
        difference |= uint8_t(mac[i] ^ signature[i]);
    return difference == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV HmacVerifyFinal(P11Stage *stage)
{
    uint8_t mac[256];
    uint32_t length = 0;
    CK_RV rv = HmacFinish(stage, mac, &length);
    if (rv == CKR_OK)
        rv = CompareMac(mac, stage->sign->macLen, stage->signature, stage->signatureLen);
    // Wiped after a mismatch too, when the buffer holds the right MAC for the caller's data.
    KvMemSafeClear(mac, sizeof(mac));
    return rv;
}

CK_RV HmacVerify(P11Stage *stage)
{
    CK_RV rv = HmacFeed(stage);
    return rv == CKR_OK ? HmacVerifyFinal(stage) : rv;
}

// ---- SSL3 MACs ----

struct Ssl3 {
    CK_MECHANISM_TYPE digest;
    // Pad bytes hashed after the key, as SSL 3.0 sets them: 48 for MD5, 40 for SHA-1.
    CK_ULONG padLength;
    CK_ULONG maxMac;
};
// Any mechanism other than CKM_SSL3_MD5_MAC gets the SHA-1 row, so the mechanism must be settled
// before this is asked.
Ssl3 Ssl3Of(CK_MECHANISM_TYPE m)
{
    return m == CKM_SSL3_MD5_MAC ? Ssl3{CKM_MD5, 48, 16} : Ssl3{CKM_SHA_1, 40, 20};
}

// The requested MAC length from the CK_MAC_GENERAL_PARAMS parameter.
CK_ULONG Ssl3Length(const P11SignContext *s)
{
    CK_ULONG length = 0;
    if (s->param && s->paramLen == sizeof(CK_ULONG))
        memcpy(&length, s->param, sizeof(length));
    return length;
}

// The SSL3 table's init step has nothing left to do, because p11_ssl3_check creates the hash.
CK_RV Pass(P11Stage *) { return CKR_OK; }

} // namespace

CK_RV p11_ssl3_check(P11Stage *stage)
{
    if (!stage->sign)
        return CKR_MECHANISM_INVALID;
    const CK_MECHANISM *m = stage->init;
    if (m->ulParameterLen != sizeof(CK_ULONG) || !m->pParameter)
        return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG length = 0;
    memcpy(&length, m->pParameter, sizeof(length));
    Ssl3 s = Ssl3Of(stage->mechanism);
    // A length of 12 suits both MACs, 20 only the SHA-1 one, and 3 neither.
    if (length < 4 || length > s.maxMac)
        return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG cls = ~0ul, keyType = ~0ul;
    if (!p11_attr_ulong(stage->key, CKA_CLASS, &cls) || cls != CKO_SECRET_KEY ||
        !p11_attr_ulong(stage->key, CKA_KEY_TYPE, &keyType) || keyType != CKK_GENERIC_SECRET)
        return CKR_KEY_TYPE_INCONSISTENT;
    // Only an empty hash is made here; the key and the pad go in with the first data, or at the
    // final step when there was none.
    return DigestInit(&stage->sign->ssl3, s.digest);
}

namespace {

// Feeds key, pad and data in that order, which makes the start of either hash: pad byte 0x36 with
// the message for the inner one, 0x5C with the inner digest for the outer one.
CK_RV Ssl3FeedPadded(P11Stage *stage, uint8_t padByte, const uint8_t *data, CK_ULONG length)
{
    Ssl3 s = Ssl3Of(stage->mechanism);
    const uint8_t *key = nullptr;
    uint32_t keyLen = 0;
    KeyValue(stage->key, &key, &keyLen);
    // Sized for the longer MD5 pad; SHA-1 uses the first 40 bytes.
    uint8_t pad[48];
    memset(pad, padByte, sizeof(pad));
    P11DigestContext *d = &stage->sign->ssl3;
    CK_RV rv = DigestUpdate(d, key, keyLen);
    if (rv == CKR_OK)
        rv = DigestUpdate(d, pad, s.padLength);
    if (rv == CKR_OK)
        rv = DigestUpdate(d, data, length);
    return rv;
}

// Finishes the inner hash and computes the outer one into mac (64 bytes);
// the digest state is ended whatever happens.
CK_RV Ssl3Outer(P11Stage *stage, uint8_t mac[64], CK_ULONG *macLen)
{
    Ssl3 s = Ssl3Of(stage->mechanism);
    P11DigestContext *d = &stage->sign->ssl3;
    uint8_t inner[64];
    CK_ULONG innerLen = sizeof(inner);
    CK_RV rv = d->hash ? DigestFinal(d, inner, &innerLen) : CKR_FUNCTION_FAILED;
    if (rv == CKR_OK)
        rv = DigestInit(d, s.digest);
    if (rv == CKR_OK)
        rv = Ssl3FeedPadded(stage, 0x5C, inner, innerLen);
    *macLen = 64;
    if (rv == CKR_OK)
        rv = DigestFinal(d, mac, macLen);
    p11_digest_release(d);
    // DigestUpdate has set this mark on the inner context; it is separate from the signature
    // context's multiPart, which Ssl3Update tests.
    d->multiPart = 0;
    KvMemSafeClear(inner, sizeof(inner));
    return rv;
}

CK_RV Ssl3Update(P11Stage *stage)
{
    P11SignContext *s = stage->sign;
    CK_RV rv;
    if (!s->ssl3.hash)
        return CKR_FUNCTION_FAILED;
    // Only the first part is preceded by key and pad; repeating them for later parts would change
    // the MAC.
    if (!s->multiPart) {
        rv = Ssl3FeedPadded(stage, 0x36, stage->in, stage->inLen);
        s->multiPart = 1;
    } else {
        rv = DigestUpdate(&s->ssl3, stage->in, stage->inLen);
    }
    // With the hash gone, a later update or final fails at its first test instead of giving a MAC
    // over incomplete data.
    if (rv != CKR_OK)
        p11_digest_release(&s->ssl3);
    return rv;
}

CK_RV Ssl3Compute(P11Stage *stage, bool final, uint8_t mac[64], CK_ULONG *macLen)
{
    if (!stage->sign->ssl3.hash)
        return CKR_FUNCTION_FAILED;
    CK_RV rv = CKR_OK;
    // A one-shot call feeds key, pad and the whole message. A final call after updates feeds
    // nothing more, and one without updates feeds key and pad alone, which gives the MAC of an
    // empty message.
    if (!final)
        rv = Ssl3FeedPadded(stage, 0x36, stage->in, stage->inLen);
    else if (!stage->sign->multiPart)
        rv = Ssl3FeedPadded(stage, 0x36, nullptr, 0);
    if (rv != CKR_OK) {
        p11_digest_release(&stage->sign->ssl3);
        return rv;
    }
    return Ssl3Outer(stage, mac, macLen);
}

CK_RV Ssl3SignCommon(P11Stage *stage, bool final)
{
    CK_ULONG L = Ssl3Length(stage->sign);
    CK_RV rv = CKR_OK;
    // Ssl3Compute ends the digest state whatever its result, so a length answer has to leave
    // before it.
    if (p11_length_rule(stage->out, stage->outLen, L, &rv))
        return rv;
    uint8_t mac[64];
    CK_ULONG macLen = 0;
    rv = Ssl3Compute(stage, final, mac, &macLen);
    if (rv == CKR_OK && macLen < L)
        rv = CKR_SIGNATURE_LEN_RANGE;
    if (rv == CKR_OK) {
        // The MAC is cut to its leading bytes: with L = 10, the first 10 of SHA-1's 20 are
        // returned.
        memcpy(stage->out, mac, L);
        *stage->outLen = L;
    }
    KvMemSafeClear(mac, sizeof(mac));
    return rv;
}

CK_RV Ssl3VerifyCommon(P11Stage *stage, bool final)
{
    uint8_t mac[64];
    CK_ULONG macLen = 0;
    CK_RV rv = Ssl3Compute(stage, final, mac, &macLen);
    CK_ULONG L = Ssl3Length(stage->sign);
    if (rv == CKR_OK && macLen < L)
        rv = CKR_SIGNATURE_LEN_RANGE;
    // The signature must be exactly L bytes long, not the full digest length, and is compared with
    // the leading bytes of the MAC.
    if (rv == CKR_OK)
        rv = CompareMac(mac, L, stage->signature, stage->signatureLen);
    KvMemSafeClear(mac, sizeof(mac));
    return rv;
}

CK_RV Ssl3Sign(P11Stage *stage) { return Ssl3SignCommon(stage, false); }
CK_RV Ssl3SignFinal(P11Stage *stage) { return Ssl3SignCommon(stage, true); }
CK_RV Ssl3Verify(P11Stage *stage) { return Ssl3VerifyCommon(stage, false); }
CK_RV Ssl3VerifyFinal(P11Stage *stage) { return Ssl3VerifyCommon(stage, true); }

} // namespace

bool p11_digest_mechanism(CK_MECHANISM_TYPE mechanism, uint32_t *hashId, CK_ULONG *length)
{
    for (const DigestRow &row : kDigests) {
        CK_MECHANISM_TYPE m = row.mechanism ? row.mechanism : g_p11Vendor.CKM_SM3;
        // A vendor SM3 constant of 0 matches nothing, so mechanism 0 is not taken for SM3.
        if (m != 0 && m == mechanism) {
            *hashId = row.hashId;
            *length = row.length;
            return true;
        }
    }
    return false;
}

// Clearing the pointer makes a second release harmless and is how the SSL3 steps recognise an
// ended state.
void p11_digest_release(P11DigestContext *context)
{
    if (context->hash) {
        KvHashRelease(context->hash);
        context->hash = nullptr;
    }
}

const P11DigestOps g_p11DigestOps = {DigestInit, Digest, DigestUpdate, DigestFinal};

// Entries are positional. HmacFeed fills both update places, since signing and verifying take in
// data alike.
const P11MechOps g_p11HmacOps = {
    0xF0,     HmacInit, nullptr,       nullptr,    nullptr,  nullptr,         nullptr, nullptr,
    HmacSign, HmacFeed, HmacSignFinal, HmacVerify, HmacFeed, HmacVerifyFinal, nullptr, nullptr,
};

const P11MechOps g_p11Ssl3MacOps = {
    0xF0,     Pass,       nullptr,       nullptr,    nullptr,    nullptr,         nullptr, nullptr,
    Ssl3Sign, Ssl3Update, Ssl3SignFinal, Ssl3Verify, Ssl3Update, Ssl3VerifyFinal, nullptr, nullptr,
};
