// Cryptographic operations with token keys: hash objects of the token,
// signatures, verification, decryption and encryption with container keys,
// and the symmetric cipher call (host ciphers; a token session key for the
// 16-byte vendor cipher).
#include "kvbase.h"
#include "kvpkcs11.h"
#include "kvslotclient.h"

#include <string.h>

namespace {

// The Slot API's lock for one operation.
class HeldSlot {
public:
    // A constructor can't return a result, so the outcome is kept and each user must test Status()
    // before touching the token.
    explicit HeldSlot(CK_ULONG slot) : slot_(uint32_t(slot)) { status_ = token_lock(slot_, &flag_); }
    ~HeldSlot()
    {
        // Only a lock that was obtained is given back, with the flag token_lock filled in.
        if (status_ == KV_OK)
            token_unlock(slot_, flag_);
    }
    KvResult Status() const { return status_; }

private:
    uint32_t slot_;
    uint32_t flag_ = 0;
    KvResult status_;
};

// The Slot layer's own code for a short buffer; ContainerAnswer turns it into
// CKR_BUFFER_TOO_SMALL.
constexpr KvResult kBufferTooSmall = 0xE0600005u;
// Answered when the hook table has no entry for a step that can't be skipped.
constexpr KvResult kHookMissing = 0xE0600003u;

struct HashRow {
    // The vendor number is known only at run time, so p11_mech_to_hash_alg puts it in place of the
    // 0.
    CK_MECHANISM_TYPE mechanism; // 0: the vendor SM3 mechanism
    uint32_t hashId;
};
const HashRow kHashes[] = {
    {0, KV_HASH_SM3},
    {CKM_MD5, KV_HASH_MD5},
    {CKM_SHA_1, KV_HASH_SHA1},
    {CKM_SHA256, KV_HASH_SHA256},
    {CKM_SHA384, KV_HASH_SHA384},
    {CKM_SHA512, KV_HASH_SHA512},
    {P11_HASH_RAW_BLOCK, KV_HASH_HELD_STATE},
    {P11_HASH_MD5_SHA1, KV_HASH_MD5_SHA1},
};

// Narrows to 32 bits by capping, not wrapping. Where CK_ULONG has 64 bits, 0x100000010 becomes
// 0xFFFFFFFF, while a plain cast would give 0x10.
uint32_t Clip(CK_ULONG length) { return length > 0xFFFFFFFFul ? 0xFFFFFFFFu : uint32_t(length); }

// The host algorithm of a symmetric family and key length; 0 when none.
uint32_t SymmAlgorithm(uint32_t family, CK_ULONG keyLen)
{
    // The key length alone picks the variant: 8 bytes give single DES, 16 two-key and 24 three-key
    // triple DES.
    if (family == P11_SYMM_DES_FAMILY)
        return keyLen == 8    ? KV_SYMM_DES
               : keyLen == 16 ? KV_SYMM_3DES_2KEY
               : keyLen == 24 ? KV_SYMM_3DES_3KEY
                              : 0;
    // The key length isn't looked at for this family; it goes to the token with the key import.
    if (family == P11_SYMM_VC16)
        return KV_SYMM_SSF33;
    if (family == P11_SYMM_AES_FAMILY)
        return keyLen == 16   ? KV_SYMM_AES128
               : keyLen == 24 ? KV_SYMM_AES192
               : keyLen == 32 ? KV_SYMM_AES256
                              : 0;
    return 0;
}

// The vendor cipher as a token session key: import, one operation, destroy.
CK_RV SessionKeyCipher(CK_ULONG slot, bool encrypt, uint32_t mode, const uint8_t *key, CK_ULONG keyLen,
                       const uint8_t *iv, CK_ULONG ivLen, uint8_t *out, CK_ULONG *outLen, const uint8_t *in,
                       CK_ULONG inLen)
{
    // Anything but CBC is run with mode 0. The slot must already be locked, as SymmCipher does.
    uint32_t cbc = mode == P11_SYMM_MODE_CBC ? 1 : 0;
    BlkSKeyParamTag description;
    memset(&description, 0, sizeof(description));
    description.u4Reserved = 1;
    description.u4Size = KV_SKEY_PARAM_SIZE;
    description.u4Kind = 1; // key bytes in clear
    description.u4KeySpec = 0;
    description.u4Alg = KV_SYMM_SSF33;
    description.u4Mode = cbc;
    uint64_t sessionKey = 0;
    // A failed import leaves no session key, so this is the one early return; after it, control
    // always runs down to XSlotSKeyDestroy.
    KvResult rc = XSlotSKeyImport(uint32_t(slot), &description, key, Clip(keyLen), &sessionKey);
    if (rc != KV_OK)
        return rc;
    BlkSKeyOpParamTag param;
    memset(&param, 0, sizeof(param));
    param.u4Alg = KV_SYMM_SSF33;
    param.u4Direction = encrypt ? 1 : 0;
    param.u4Mode = cbc;
    param.u4Padding = 0;
    // The cap keeps the copy below inside the fixed IV array of the parameter block.
    param.u4IvLen = ivLen > sizeof(param.au1Iv) ? uint32_t(sizeof(param.au1Iv)) : uint32_t(ivLen);
    if (iv && param.u4IvLen)
        memcpy(param.au1Iv, iv, param.u4IvLen);
    rc = XSlotSKeyOperationInit(sessionKey, &param, nullptr);
    // The room offered for output is the input length, not *outLen, so out must hold at least
    // inLen bytes.
    uint32_t n = Clip(inLen);
    if (rc == KV_OK)
        rc = XSlotSKeyOperationUpdate(sessionKey, in, Clip(inLen), out, &n);
    uint32_t m = 0;
    // With 32 bytes in and 16 written by the update, n is 16 and the final may write 16 more at
    // out + 16. If the update wrote everything, the final gets a room of 0.
    if (rc == KV_OK) {
        // The final gets the room that the update left.
        m = n <= inLen ? uint32_t(inLen - n) : 0;
        rc = XSlotSKeyOperationFinal(sessionKey, out + n, &m);
    }
    // Runs after a failed step too, so that no session key stays behind on the token.
    XSlotSKeyDestroy(sessionKey);
    KvMemSafeClear(&param, sizeof(param));
    // The length is the sum of both steps and is set only on success; after a failure *outLen
    // keeps its old value.
    if (rc == KV_OK)
        *outLen = CK_ULONG(n) + m;
    return rc;
}

// Sends the vendor cipher to the token under the slot lock and runs the DES and AES families on
// the host, without lock or token. It never reads *outLen, so out needs room for inLen bytes.
CK_RV SymmCipher(CK_ULONG slot, bool encrypt, uint32_t family, uint32_t mode, const uint8_t *key,
                 CK_ULONG keyLen, const uint8_t *iv, CK_ULONG ivLen, uint8_t *out, CK_ULONG *outLen,
                 const uint8_t *in, CK_ULONG inLen)
{
    uint32_t alg = SymmAlgorithm(family, keyLen);
    if (alg == KV_SYMM_SSF33) {
        HeldSlot lock(slot);
        if (lock.Status() != KV_OK)
            return lock.Status();
        return SessionKeyCipher(slot, encrypt, mode, key, keyLen, iv, ivLen, out, outLen, in, inLen);
    }
    // The host ciphers take 32-bit lengths. A longer input is refused, because a cut length would
    // process only part of the data and still report success.
    if (inLen > 0xFFFFFFFFul)
        return CKR_DATA_LEN_RANGE;
    uint32_t length = uint32_t(inLen);
    bool cbc = mode == P11_SYMM_MODE_CBC;
    // ECB has no use for the IV, so iv is passed on only for CBC.
    KvResult rc = encrypt ? (cbc ? KvSymmEncCbc(alg, key, iv, in, uint32_t(inLen), out, &length)
                                 : KvSymmEncEcb(alg, key, in, uint32_t(inLen), out, &length))
                          : (cbc ? KvSymmDecCbc(alg, key, iv, in, uint32_t(inLen), out, &length)
                                 : KvSymmDecEcb(alg, key, in, uint32_t(inLen), out, &length));
    if (rc == KV_OK)
        *outLen = length;
    return rc;
}

// The length rule of the container decrypt and encrypt answers.
// A key the token no longer holds (another program deleted its container)
// is no key of the handle.
CK_RV KeyAnswer(KvResult rc) { return container_object_gone(rc) ? CKR_KEY_HANDLE_INVALID : rc; }

CK_RV ContainerAnswer(KvResult rc, uint32_t length, CK_ULONG *outLen)
{
    // The length is also reported when the buffer was too small, so the caller learns the size to
    // come back with. Other errors leave *outLen alone.
    if (rc == KV_OK || rc == kBufferTooSmall)
        *outLen = length;
    return rc == kBufferTooSmall ? CKR_BUFFER_TOO_SMALL : KeyAnswer(rc);
}

} // namespace

CK_RV p11_mech_to_hash_alg(CK_MECHANISM_TYPE mechanism, uint32_t *hashId)
{
    *hashId = 0;
    for (const HashRow &row : kHashes) {
        CK_MECHANISM_TYPE m = row.mechanism ? row.mechanism : g_p11Vendor.CKM_SM3;
        // Without the test for 0, an unset vendor SM3 number would match mechanism 0, which
        // PKCS#11 gives to RSA key pair generation.
        if (m != 0 && m == mechanism) {
            *hashId = row.hashId;
            return CKR_OK;
        }
    }
    return CKR_MECHANISM_INVALID;
}

CK_RV token_hash_init(CK_ULONG slot, CK_MECHANISM_TYPE mechanism, uint32_t *hash)
{
    uint32_t hashId = 0;
    // An unknown mechanism ends here, before the slot is asked for a hash object.
    CK_RV rv = p11_mech_to_hash_alg(mechanism, &hashId);
    if (rv != CKR_OK)
        return rv;
    return XSlotHashInit(uint32_t(slot), hashId, hash);
}

CK_RV token_hash_update(uint32_t hash, const uint8_t *data, CK_ULONG length)
{
    // The token call takes a 32-bit length, so data goes in pieces of at most 1 GiB: 2.5 GiB are
    // sent as 1, 1 and 0.5. A length of 0 makes no call and succeeds.
    while (length > 0) {
        uint32_t piece = length > 0x40000000ul ? 0x40000000u : uint32_t(length);
        KvResult rc = XSlotHashData(hash, data, piece, 0);
        if (rc != KV_OK)
            return rc;
        data += piece;
        length -= piece;
    }
    return CKR_OK;
}

CK_RV token_hash_final(uint32_t hash, uint8_t *digest, CK_ULONG *length)
{
    // No data and a last argument of 1 close the hash, where the updates pass 0.
    KvResult rc = XSlotHashData(hash, nullptr, 0, 1);
    // A null length asks only for the closing; the value stays in the hash object, which
    // token_sign and token_verify take by handle.
    if (rc != KV_OK || !length)
        return rc;
    // On entry *length is the room in digest, and on success it becomes the size written.
    uint32_t size = Clip(*length);
    rc = XSlotHashGetValue(hash, digest, &size);
    if (rc == KV_OK)
        *length = size;
    return rc;
}

CK_RV token_hash_set_value(uint32_t hash, const uint8_t *value) { return XSlotHashSetValue(hash, value); }

void token_hash_release(uint32_t hash) { XSlotHashRelease(hash); }

// Turns a key handle into an open application, container and key spec. The callers here hold the
// slot lock across this call and the key operation, so the container found is the one used.
CK_RV resolve_container_object(CK_ULONG slot, CK_OBJECT_HANDLE given, bool privateUse, uint32_t *app,
                               uint32_t *cnt, uint32_t *keySpec)
{
    const CK_OBJECT_HANDLE handle = alias_stored_handle(slot, given);
    // Refuses handles that can't be a stored object: wider than 32 bits, with the top bit set such
    // as 0x80000001, or made up by the alias layer.
    if (handle > 0xFFFFFFFFul || (handle & 0x80000000ul) || alias_made_up(handle))
        return CKR_KEY_HANDLE_INVALID;
    // The token type is needed to read the handle: on a type-1 token 0x02000105 means object
    // 0x000105, otherwise all 32 bits are the id.
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    KvResult rc = XSlotGetTokenInfo(uint32_t(slot), &info);
    if (rc != KV_OK)
        return rc;
    // Type-1 handles carry the class in the top byte, type-2 handles are
    // the object id itself.
    uint32_t objectId = info.u4TokenType == P11_TOKEN_TYPE1 ? uint32_t(handle) & 0xFFFFFFu : uint32_t(handle);
    char name[64] = {};
    rc = p11_application_name(name, sizeof(name));
    if (rc == KV_OK)
        rc = open_token_application(uint32_t(slot), name, app);
    if (rc == KV_OK)
        rc = XSlotObjectGetCntHandle(*app, objectId, cnt, keySpec);
    // The private key of the container the handle was given for, or none.
    if (rc == KV_OK && privateUse)
        rc = container_handle_check(slot, given, *app, *cnt);
    // The callers were given a key handle, so a missing object is reported as an invalid key, not
    // as an invalid object.
    return rc == KvResult(CKR_OBJECT_HANDLE_INVALID) ? CKR_KEY_HANDLE_INVALID : rc;
}

CK_RV token_sign(CK_MECHANISM_TYPE mechanism, CK_ULONG slot, CK_OBJECT_HANDLE key, uint32_t hash,
                 uint8_t *signature, CK_ULONG *length)
{
    // The container the key's handle was given for is looked up in the hold
    // that signs with its key.
    HeldSlot lock(slot);
    if (lock.Status() != KV_OK)
        return lock.Status();
    uint32_t app = 0, cnt = 0, keySpec = 0;
    KvResult rc = resolve_container_object(slot, key, true, &app, &cnt, &keySpec);
    if (rc != KV_OK)
        return rc;
    uint32_t needed = 0;
    // A size query with no buffer, made for its status: a container that has gone is found here,
    // before the hook runs, and becomes CKR_KEY_HANDLE_INVALID.
    rc = XSlotCntSignHash(cnt, keySpec, hash, nullptr, &needed);
    if (rc != KV_OK)
        return KeyAnswer(rc);
    BlkCntInfoTag info;
    memset(&info, 0, sizeof(info));
    rc = XSlotCntGetInfo(cnt, &info);
    if (rc != KV_OK)
        return rc;
    uint32_t hashId = 0;
    // The result is ignored on purpose of flow: a mechanism outside the table leaves hashId at 0,
    // and the hook is called with that.
    p11_mech_to_hash_alg(mechanism, &hashId);
    const BlkP11HookTag &hooks = g_blkP11Hook;
    if (!hooks.P11HookSign)
        return kHookMissing;
    uint32_t size = Clip(*length);
    // The hook makes the signature. It gets the room in size and returns the length there, which
    // reaches *length only on success.
    rc = reinterpret_cast<PFN_P11HookSign>(hooks.P11HookSign)(uint32_t(slot), app, cnt, keySpec, hashId, hash,
                                                              signature, &size);
    if (rc == KV_OK)
        *length = size;
    return KeyAnswer(rc);
}

CK_RV token_verify(CK_ULONG slot, CK_OBJECT_HANDLE key, uint32_t hash, const uint8_t *signature,
                   CK_ULONG length)
{
    HeldSlot lock(slot);
    if (lock.Status() != KV_OK)
        return lock.Status();
    uint32_t app = 0, cnt = 0, keySpec = 0;
    // A public operation passes false, so the check that ties the handle to its container is left
    // out.
    KvResult rc = resolve_container_object(slot, key, false, &app, &cnt, &keySpec);
    if (rc != KV_OK)
        return rc;
    BlkAsymKeyTag publicKey;
    memset(&publicKey, 0, sizeof(publicKey));
    // The public key is read from the container first, and the verification then works with that
    // copy rather than with the container.
    rc = XSlotCntReadPubKey2(cnt, keySpec, &publicKey);
    if (rc == KV_OK)
        rc = XSlotVerifySignHash2(uint32_t(slot), &publicKey, hash, signature, Clip(length));
    // The Slot layer passes the base library's "does not verify" through;
    // callers must see it as a signature that is invalid, not as a failure.
    return rc == KV_ERR_VERIFY ? CKR_SIGNATURE_INVALID : rc;
}

CK_RV token_decrypt(CK_ULONG slot, CK_OBJECT_HANDLE key, uint8_t *out, CK_ULONG *outLen, const uint8_t *in,
                    CK_ULONG inLen, uint32_t mode)
{
    HeldSlot lock(slot);
    if (lock.Status() != KV_OK)
        return lock.Status();
    uint32_t app = 0, cnt = 0, keySpec = 0;
    KvResult rc = resolve_container_object(slot, key, true, &app, &cnt, &keySpec);
    if (rc != KV_OK)
        return rc;
    BlkCntInfoTag info;
    memset(&info, 0, sizeof(info));
    rc = XSlotCntGetInfo(cnt, &info);
    if (rc != KV_OK)
        return rc;
    // A null out only asks for the length. The hook is consulted just for a real decryption, so
    // the size query works without it.
    if (out) {
        if (!g_blkP11Hook.P11HookCheckOpKind2)
            return kHookMissing;
        rc = reinterpret_cast<PFN_P11HookCheckOp>(g_blkP11Hook.P11HookCheckOpKind2)(uint32_t(slot), app, cnt,
                                                                                    keySpec);
        if (rc != KV_OK)
            return rc;
    }
    uint32_t length = Clip(*outLen);
    rc = XSlotCntDec(cnt, keySpec, mode, in, Clip(inLen), out, &length);
    return ContainerAnswer(rc, length, outLen);
}

CK_RV token_encrypt(CK_ULONG slot, CK_OBJECT_HANDLE key, uint8_t *out, CK_ULONG *outLen, const uint8_t *in,
                    CK_ULONG inLen, uint32_t mode)
{
    HeldSlot lock(slot);
    if (lock.Status() != KV_OK)
        return lock.Status();
    uint32_t app = 0, cnt = 0, keySpec = 0;
    KvResult rc = resolve_container_object(slot, key, false, &app, &cnt, &keySpec);
    if (rc != KV_OK)
        return rc;
    // As in token_decrypt, *outLen is the room on entry and the result or needed length
    // afterwards; encryption consults no hook.
    uint32_t length = Clip(*outLen);
    rc = XSlotCntEnc(cnt, keySpec, mode, in, Clip(inLen), out, &length);
    return ContainerAnswer(rc, length, outLen);
}

// The slot matters only for the vendor cipher; for the DES and AES families it is not used.
CK_RV token_symm_encrypt(CK_ULONG slot, uint32_t family, uint32_t mode, const uint8_t *key, CK_ULONG keyLen,
                         const uint8_t *iv, CK_ULONG ivLen, uint8_t *out, CK_ULONG *outLen, const uint8_t *in,
                         CK_ULONG inLen)
{
    return SymmCipher(slot, true, family, mode, key, keyLen, iv, ivLen, out, outLen, in, inLen);
}

CK_RV token_symm_decrypt(CK_ULONG slot, uint32_t family, uint32_t mode, const uint8_t *key, CK_ULONG keyLen,
                         const uint8_t *iv, CK_ULONG ivLen, uint8_t *out, CK_ULONG *outLen, const uint8_t *in,
                         CK_ULONG inLen)
{
    return SymmCipher(slot, false, family, mode, key, keyLen, iv, ivLen, out, outLen, in, inLen);
}
