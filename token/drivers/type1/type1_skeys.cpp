// Session keys of the type-1 driver: the algorithm table, the records and
// their handles, wrapping under a public key, and the operations that make,
// import, export, destroy and look for keys.
#include "type1_keyslots.h"
#include "type1_skeys.h"

#include <string.h>

// Algorithm id, card code, block length, key length.
// clang-format off
#define TYPE1_SYMM_ALGS(X) \
    X(KV_SYMM_DES, 1, 8, 8) \
    X(KV_SYMM_3DES_2KEY, 0, 8, 16) \
    X(KV_SYMM_3DES_3KEY, 2, 8, 24) \
    X(KV_SYMM_AES128, 5, 16, 16) \
    X(KV_SYMM_AES192, 6, 16, 24) \
    X(KV_SYMM_AES256, 7, 16, 32) \
    X(KV_SYMM_SSF33, 3, 16, 16) \
    X(KV_SYMM_SM1, 4, 16, 16) \
    X(KV_SYMM_SM4, 8, 16, 16)
// clang-format on

namespace {

// Rows are found by id, so their order is free. The card code is not the row's position: AES-128
// is the fourth row and has code 5.
const BlkT1SymmAlgTag kAlgs[] = {
#define TYPE1_ALG_ROW(id, code, block, key) {id, code, block, key},
    TYPE1_SYMM_ALGS(TYPE1_ALG_ROW)
#undef TYPE1_ALG_ROW
};

constexpr uint32_t kSm2Overhead = KV_SM2_CIPHER_OVERHEAD;
// The least PKCS#1 type 2 padding adds: two leading bytes, eight random nonzero bytes and a zero
// separator.
constexpr uint32_t kPkcs1Overhead = 11;
constexpr uint32_t kMaxModulus = 512;

KvResult WrapRsa(const uint8_t *key, uint32_t keyLen, const BlkAsymKeyTag *wrapKey, uint8_t *out,
                 uint32_t *outLen)
{
    const uint32_t modLen = wrapKey->byteLen, eLen = wrapKey->body.rsa.pubExpLen;
    // The first bound keeps the padded block inside its stack buffer, the second leaves room for
    // the padding: a 16-byte key needs a modulus of at least 27 bytes.
    if (modLen > kMaxModulus || modLen < keyLen + kPkcs1Overhead || eLen == 0 || eLen > 4)
        return KV_ERR_T1_SKEY_PARAM;
    // Unlike an operation update, a null out is answered with KV_ERR_T1_SKEY_SHORT, not success;
    // the needed length is set in both cases.
    if (!out || *outLen < modLen) {
        *outLen = modLen;
        return KV_ERR_T1_SKEY_SHORT;
    }
    uint8_t block[kMaxModulus];
    uint32_t blockLen = modLen;
    KvResult rc = KvPadding(key, keyLen, KV_PAD_PKCS1_TYPE2, modLen, block, &blockLen);
    if (rc == 0)
        rc = KvRsaEnc(modLen, wrapKey->body.rsa.modulus, wrapKey->body.rsa.pubExp, eLen, block, out);
    // The padded block contains the session key in the clear, so it is wiped whether or not the
    // encryption worked.
    KvMemSafeClear(block, sizeof(block));
    if (rc == 0)
        *outLen = modLen;
    return rc;
}

KvResult WrapSm2(const uint8_t *key, uint32_t keyLen, const BlkAsymKeyTag *wrapKey, uint8_t *out,
                 uint32_t *outLen)
{
    const uint32_t need = keyLen + kSm2Overhead;
    if (wrapKey->byteLen != sizeof(wrapKey->body.sm2.x))
        return KV_ERR_T1_SKEY_PARAM;
    if (!out || *outLen < need) {
        *outLen = need;
        return KV_ERR_T1_SKEY_SHORT;
    }
    // The capacity goes in through a local, so the caller's length changes only when the wrap
    // succeeds.
    uint32_t len = *outLen;
    KvResult rc = KvSm2Enc(wrapKey->body.sm2.x, wrapKey->body.sm2.y, key, keyLen, out, &len);
    if (rc == 0)
        *outLen = len;
    return rc;
}

// The key bytes of a new record.
void Store(BlkFatSessionKeyTag *rec, uint32_t app, uint32_t cnt, uint32_t alg, const uint8_t *key,
           uint32_t keyLen)
{
    // Wiping first frees a leftover host cipher and zeroes the card key id, tail and start number,
    // so nothing of an earlier key carries over. For the same reason key must not point into this
    // record. The length is not checked here; both callers pass a length from the algorithm table,
    // at most 32.
    Type1SKeyWipe(rec);
    memcpy(rec->au1Key, key, keyLen);
    rec->u4KeyLen = keyLen;
    rec->u4Flags = KV_T1_SKEY_IN_USE;
    rec->u4App = app;
    rec->u4Container = cnt;
    rec->u4Alg = alg;
}

// The container's key block of a key spec has its private key on the card.
KvResult RequirePrivateKey(BlkZuzEvaroCtxTag *ctx, uint32_t cnt, uint32_t spec)
{
    uint8_t *record = nullptr;
    KvResult rc = Type1ResolveContainer(ctx, cnt, &record);
    if (rc != 0)
        return rc;
    return (record[Type1KeyBlockAt(spec) + KV_T1_KB_PRI] & KV_T1_KB_ON_CARD) ? 0 : KV_ERR_T1_NOT_FOUND;
}

// Reads a 32-bit word in the host's byte order from any offset, aligned or not.
uint32_t Word(const void *record, uint32_t at)
{
    uint32_t v = 0;
    memcpy(&v, static_cast<const uint8_t *>(record) + at, sizeof(v));
    return v;
}

} // namespace

KvResult Type1SymmAlg(uint32_t id, const BlkT1SymmAlgTag **alg)
{
    for (const BlkT1SymmAlgTag &row : kAlgs)
        if (row.u4Id == id) {
            *alg = &row;
            return 0;
        }
    return KV_ERR_T1_SKEY_PARAM;
}

BlkFatSessionKeyTag *Type1SKeyAt(BlkZuzEvaroCtxTag *ctx, uint32_t handle)
{
    // Handles count from 1 and the array from 0, so handle 1 is the first record. A handle of 0
    // would index outside the array; callers must have checked the range.
    return reinterpret_cast<BlkFatSessionKeyTag *>(ctx->au1SessionKeys[handle - 1]);
}

KvResult Type1SKeyGet(BlkZuzEvaroCtxTag *ctx, uint32_t handle, uint32_t app, uint32_t cnt,
                      BlkFatSessionKeyTag **rec)
{
    // The range has to be checked before Type1SKeyAt turns the handle into an address.
    if (handle < 1 || handle > KV_T1_SKEY_COUNT)
        return KV_ERR_T1_SKEY_HANDLE;
    BlkFatSessionKeyTag *r = Type1SKeyAt(ctx, handle);
    // A free record and one of another application or container get the same answer, and rec is
    // set only when all three checks pass.
    if (!(r->u4Flags & KV_T1_SKEY_IN_USE) || r->u4App != app || r->u4Container != cnt)
        return KV_ERR_T1_SKEY_MISMATCH;
    *rec = r;
    return 0;
}

KvResult Type1SKeyOfApp(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t handle, BlkFatSessionKeyTag **rec)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    return rc != 0 ? rc : Type1SKeyGet(ctx, handle, app, cnt, rec);
}

KvResult Type1SKeyFreeHandle(BlkZuzEvaroCtxTag *ctx, uint32_t *handle)
{
    // The handle is only found, not reserved: it stays free until Store sets the in-use bit of its
    // record.
    for (uint32_t h = KV_T1_SKEY_FIRST_FREE; h <= KV_T1_SKEY_COUNT; ++h)
        if (!(Type1SKeyAt(ctx, h)->u4Flags & KV_T1_SKEY_IN_USE)) {
            *handle = h;
            return 0;
        }
    return KV_ERR_T1_SKEY_NO_FREE;
}

void Type1SKeyDropHostCipher(BlkFatSessionKeyTag *rec)
{
    if (rec->pHostCipher)
        KvSymmCipherRelease(rec->pHostCipher);
    // Resetting the pointer makes a second call do nothing, which matters because ending, starting
    // and wiping all come through here.
    rec->pHostCipher = nullptr;
}

void Type1SKeyWipe(BlkFatSessionKeyTag *rec)
{
    // The host context must be released before the record is zeroed, or the only pointer to it
    // would be lost.
    Type1SKeyDropHostCipher(rec);
    KvMemSafeClear(rec, sizeof(*rec));
}

void Type1SKeyReleaseAll(BlkZuzEvaroCtxTag *ctx)
{
    // Starts at handle 1, which Type1SKeyFreeHandle never gives out, so that the wipe covers the
    // whole array.
    for (uint32_t h = 1; h <= KV_T1_SKEY_COUNT; ++h)
        Type1SKeyWipe(Type1SKeyAt(ctx, h));
}

KvResult Type1SKeyWrap(const uint8_t *key, uint32_t keyLen, const BlkAsymKeyTag *wrapKey, uint8_t *out,
                       uint32_t *outLen)
{
    if (!wrapKey || !outLen)
        return KV_ERR_T1_SKEY_PARAM;
    if (wrapKey->algorithm == KV_ASYM_ALG_RSA)
        return WrapRsa(key, keyLen, wrapKey, out, outLen);
    if (wrapKey->algorithm == KV_ASYM_ALG_SM2)
        return WrapSm2(key, keyLen, wrapKey, out, outLen);
    return KV_ERR_T1_SKEY_PARAM;
}

KvResult Type1DrvSKeyCreate(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t alg, uint32_t flags,
                            const BlkAsymKeyTag *wrapKey, uint8_t *out, uint32_t *outLen, uint32_t *keyId)
{
    (void)flags;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    const BlkT1SymmAlgTag *row = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc == 0 && !keyId)
        rc = KV_ERR_T1_SKEY_PARAM;
    if (rc == 0)
        rc = Type1SymmAlg(alg, &row);
    if (rc != 0)
        return rc;
    uint8_t key[KV_T1_SKEY_MAX_KEY];
    uint32_t handle = 0;
    // The key is made, a handle found and the key wrapped before anything is stored, so a failure
    // leaves no record behind. A call repeated after a short buffer therefore produces a different
    // key.
    rc = KvGetRand(key, row->u1KeyLen);
    if (rc == 0)
        rc = Type1SKeyFreeHandle(ctx, &handle);
    // Without a public key nothing is written to out or outLen; the caller gets only the handle.
    if (rc == 0 && wrapKey)
        rc = Type1SKeyWrap(key, row->u1KeyLen, wrapKey, out, outLen);
    if (rc == 0) {
        Store(Type1SKeyAt(ctx, handle), app, cnt, alg, key, row->u1KeyLen);
        *keyId = handle;
    }
    KvMemSafeClear(key, sizeof(key));
    return rc;
}

KvResult Type1DrvSKeyImport(uint32_t slot, uint32_t app, uint32_t cnt, const void *param, const uint8_t *data,
                            uint32_t len, uint32_t *keyId)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0)
        return rc;
    if (!param || !keyId)
        return KV_ERR_T1_SKEY_PARAM;
    const uint32_t kind = Word(param, 8), spec = Word(param, 12), alg = Word(param, 16);
    // Kind 3 passes this check but ends in KV_ERR_T1_SKEY_NO_KIND below, so a wrong container, key
    // spec or algorithm is reported first.
    if (kind != 1 && kind != 3)
        return KV_ERR_T1_SKEY_PARAM;
    // A key imported without a container needs no private key on the card, and its spec word is
    // ignored.
    if (cnt != KV_T1_NO_CONTAINER) {
        if (spec != 1 && spec != 2)
            return KV_ERR_T1_SKEY_PARAM;
        if ((rc = RequirePrivateKey(ctx, cnt, spec)) != 0)
            return rc;
    }
    const BlkT1SymmAlgTag *row = nullptr;
    if ((rc = Type1SymmAlg(alg, &row)) != 0)
        return rc;
    if (kind == 3)
        return KV_ERR_T1_SKEY_NO_KIND;
    // The length must match the algorithm exactly, 24 for AES-192 for example. No row has length
    // 0, so an imported record can never look like a key held on the card.
    if (len != row->u1KeyLen || !data)
        return KV_ERR_T1_SKEY_PARAM;
    uint32_t handle = 0;
    if ((rc = Type1SKeyFreeHandle(ctx, &handle)) != 0)
        return rc;
    Store(Type1SKeyAt(ctx, handle), app, cnt, alg, data, len);
    *keyId = handle;
    return 0;
}

KvResult Type1DrvSKeyExport(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId, uint32_t alg,
                            const BlkAsymKeyTag *wrapKey, uint8_t *out, uint32_t *outLen)
{
    BlkFatSessionKeyTag *rec = nullptr;
    KvResult rc = Type1SKeyOfApp(slot, app, cnt, keyId, &rec);
    if (rc != 0)
        return rc;
    if (rec->u4Alg != alg)
        return KV_ERR_T1_SKEY_MISMATCH;
    // Length 0 marks a key whose bytes the host does not have, so there is nothing to wrap.
    if (rec->u4KeyLen == 0)
        return KV_ERR_T1_SKEY_ON_CARD;
    // Type1SKeyWrap refuses a null public key, so this call never hands out the key bytes
    // unwrapped.
    return Type1SKeyWrap(rec->au1Key, rec->u4KeyLen, wrapKey, out, outLen);
}

KvResult Type1DrvSKeyDestroy(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId)
{
    BlkFatSessionKeyTag *rec = nullptr;
    KvResult rc = Type1SKeyOfApp(slot, app, cnt, keyId, &rec);
    // Wiping also clears the in-use bit, which frees the handle, and ends a host operation still
    // open on the key.
    if (rc == 0)
        Type1SKeyWipe(rec);
    return rc;
}

KvResult Type1DrvSKeyFind(uint32_t slot, uint32_t app, uint32_t cnt, const void *query, uint32_t *keyId)
{
    (void)cnt;
    (void)keyId;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0)
        return rc;
    // Even a well-formed query ends in an error, so keyId is never written.
    if (!query || Word(query, 8) != 3)
        return KV_ERR_T1_SKEY_PARAM;
    // Keys held on the card cannot be searched on this token.
    return KV_ERR_T1_SKEY_NO_KIND;
}
