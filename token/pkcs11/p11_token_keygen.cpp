// The token's side of C_GenerateKeyPair: the pair made by the token in the
// container that the templates name, then the stored public-key and
// private-key objects that carry the templates' other attributes. The
// templates are checked and completed first, in p11_key_generation.cpp.
#include "kvpkcs11.h"
#include "kvslotclient.h"

#include <string.h>

#include <new>
#include <vector>

namespace {

// Spare bytes added to each template's size when the work buffers are made.
constexpr CK_ULONG kTemplateRoom = 2000;
// The object kinds that write_stored_object is given for the two halves of the pair.
constexpr uint32_t kKindPublic = 2, kKindPrivate = 3;

// The hook table holds untyped entries, so these types must match the functions stored there; the
// casts hide a mismatch from the compiler.
typedef KvResult (*PFN_StoreCompare)(const uint8_t *pub, CK_ULONG pubSize, const uint8_t *pri,
                                     CK_ULONG priSize);
typedef KvResult (*PFN_ContainerForObject)(uint32_t app, const uint8_t *flat, CK_ULONG size, uint32_t *cnt,
                                           uint32_t *keySpec);

// The size of out on entry is the room for the result, and success shrinks it to the bytes
// written. Each buffer must therefore come in at full size and be stripped only once.
KvResult StripInto(const uint8_t *flat, CK_ULONG size, uint32_t mode, std::vector<uint8_t> *out)
{
    CK_ULONG length = out->size();
    KvResult rc = strip_private_attributes(out->data(), &length, flat, size, mode);
    if (rc == KV_OK)
        out->resize(length);
    return rc;
}

// Does the token work and must be called with the slot locked. It has many early returns and never
// unlocks, leaving that to generate_token_key_pair.
KvResult Generate(uint32_t slot, CK_ULONG keyType, const uint8_t *pub, CK_ULONG pubSize, const uint8_t *pri,
                  CK_ULONG priSize, std::vector<uint8_t> &pubWork, std::vector<uint8_t> &priWork,
                  CK_OBJECT_HANDLE *pubHandle, CK_OBJECT_HANDLE *priHandle)
{
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    KvResult rc = XSlotGetTokenInfo(slot, &info);
    char name[64] = {};
    uint32_t app = 0;
    if (rc == KV_OK && (rc = p11_application_name(name, sizeof(name))) == KV_OK)
        rc = open_token_application(slot, name, &app);
    if (rc != KV_OK)
        return rc;
    // This entry finds the container that the public template names; without it there is no place
    // for the pair, so its absence is an error.
    auto locate = reinterpret_cast<PFN_ContainerForObject>(KvHookEntry(&g_blkP11Hook, P11_HOOK_STORE_WRITE));
    if (!locate)
        return KV_ERR_INVALID_DATA;
    // The container, the pair and both stored objects are one creation, the
    // private key's stored object last.
    SlotCreation creation;
    uint32_t cnt = 0, keySpec = 0;
    if ((rc = locate(app, pub, pubSize, &cnt, &keySpec)) != KV_OK)
        return rc;
    // A generation makes a key pair and replaces none: a type-2 card would
    // put the new pair in place of the old before anything could take it
    // back, and the keys are the user's.
    if (container_slot_used(cnt, CKO_PRIVATE_KEY, keySpec) ||
        container_slot_used(cnt, CKO_PUBLIC_KEY, keySpec))
        return KvResult(CKR_FUNCTION_FAILED);
    // SM2 has one size, so these values stand unless the key type is RSA.
    uint32_t algorithm = KV_ASYM_ALG_SM2, bits = 256;
    if (keyType == CKK_RSA) {
        uint32_t value = 0;
        CK_ULONG length = sizeof(value);
        // The size must be stored as exactly four bytes, for example 2048 as a 32-bit number; a
        // missing or differently sized value counts as an incomplete template.
        if (get_attribute_value(pub, pubSize, CKA_MODULUS_BITS, &value, &length) != KV_OK || length != 4)
            return KvResult(CKR_TEMPLATE_INCOMPLETE);
        algorithm = KV_ASYM_ALG_RSA;
        bits = value;
    }
    uint32_t flags = 0;
    // Unlike the container lookup, this hook is optional. When present it can refuse the
    // generation or set the flags passed to XSlotCntGenKey.
    auto check = reinterpret_cast<PFN_P11HookCheckOpKind1>(KvHookEntry(&g_blkP11Hook, 2));
    if (check && (rc = check(slot, app, cnt, keySpec, algorithm, &flags)) != KV_OK)
        return rc;
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof(key));
    if ((rc = XSlotCntGenKey(cnt, keySpec, algorithm, bits, flags, nullptr)) != KV_OK ||
        (rc = XSlotCntReadPubKey2(cnt, keySpec, &key)) != KV_OK)
        return rc;
    // The lengths come from the token, so they are held against the fixed arrays before the RSA
    // records are sized and appended.
    if (key.algorithm != KV_ASYM_ALG_SM2 &&
        (key.byteLen > sizeof(key.body.rsa.modulus) || key.body.rsa.pubExpLen > sizeof(key.body.rsa.pubExp)))
        return KvResult(CKR_FUNCTION_FAILED);
    if ((rc = StripInto(pub, pubSize, 2, &pubWork)) != KV_OK ||
        (rc = StripInto(pri, priSize, 3, &priWork)) != KV_OK)
        return rc;
    // The private-key object carries the new public key after its template.
    const size_t end = priWork.size();
    // The buffer grows by the exact size of the public records. The write address is taken after
    // the resize, which may move the storage.
    priWork.resize(end + public_records_size(&key));
    if (key.algorithm == KV_ASYM_ALG_SM2)
        append_sm2_public(&key, priWork.data() + end);
    else
        append_rsa_public(&key, priWork.data() + end);
    uint32_t pubId = 0, priId = 0;
    // The chain stops at the first error, so Done() is reached only when both objects are written.
    if ((rc = XSlotObjectGetKeyPairId(cnt, keySpec, &pubId, &priId, nullptr)) != KV_OK ||
        (rc = write_stored_object(app, kKindPublic, pubId, pubWork.data(), pubWork.size())) != KV_OK ||
        (rc = write_stored_object(app, kKindPrivate, priId, priWork.data(), priWork.size())) != KV_OK ||
        (rc = creation.Done()) != KV_OK)
        return rc;
    // Handles are given out only after the creation is complete, the public one first.
    if ((rc = give_container_handle(slot, info.u4TokenType, keySpec, cnt, CKO_PUBLIC_KEY, pubHandle)) !=
        KV_OK)
        return rc;
    return give_container_handle(slot, info.u4TokenType, keySpec, cnt, CKO_PRIVATE_KEY, priHandle);
}

} // namespace

KvResult generate_token_key_pair(CK_ULONG keyType, CK_ULONG deviceSlot, const uint8_t *pub, CK_ULONG pubSize,
                                 const uint8_t *pri, CK_ULONG priSize, CK_OBJECT_HANDLE *pubHandle,
                                 CK_OBJECT_HANDLE *priHandle)
{
    // The SM2 key type is a run-time vendor number, so it is compared here and can't be a case
    // label.
    if (keyType != CKK_RSA && keyType != g_p11Vendor.CKK_SM2)
        return KvResult(CKR_ARGUMENTS_BAD);
    std::vector<uint8_t> pubWork, priWork;
    try {
        // The buffers are made before the lock is taken, so running out of memory here leaves
        // nothing to unlock.
        pubWork.resize(pubSize + kTemplateRoom);
        priWork.resize(priSize + kTemplateRoom);
    } catch (const std::bad_alloc &) {
        return KvResult(CKR_HOST_MEMORY);
    }
    auto compare = reinterpret_cast<PFN_StoreCompare>(KvHookEntry(&g_blkP11Hook, P11_HOOK_STORE_COMPARE));
    if (!compare)
        return KV_ERR_INVALID_DATA;
    // Both templates are compared before the slot is locked; a refusal leaves the token untouched.
    KvResult rc = compare(pub, pubSize, pri, priSize);
    if (rc != KV_OK)
        return rc;
    const uint32_t slot = uint32_t(deviceSlot);
    uint32_t lockFlag = 0;
    if ((rc = token_lock(slot, &lockFlag)) != KV_OK)
        return rc;
    rc = Generate(slot, keyType, pub, pubSize, pri, priSize, pubWork, priWork, pubHandle, priHandle);
    // Generate's result is kept until after this call, so the slot is released on success and
    // failure alike.
    token_unlock(slot, lockFlag);
    KvMemSafeClear(priWork.data(), uint32_t(priWork.size()));
    return rc;
}
