// A wrapped key pair imported into the exchange key pair (key spec 1) of
// the container the template's label names, and the stored objects that
// name the new keys.
#include "kvpkcs11.h"
#include "kvslotclient.h"

#include <string.h>

namespace {

// Bytes for each of the two attribute lists that are built on the stack before they are stored.
constexpr CK_ULONG kWorkRoom = 2000;
constexpr CK_ULONG kMaxNameValue = 256;
constexpr CK_ULONG kMaxSm2Params = 32;
// The key spec used for every step on the target container: the check for a free half, the import,
// the read of the public key, the object ids and the final handle. It is separate from the
// unwrapping key's own spec.
constexpr uint32_t kTargetSpec = 1;
constexpr uint32_t kKindPublic = 2, kKindPrivate = 3;
constexpr uint32_t kHookCheckKind8 = 4;
constexpr uint32_t kHookImport = 21;

// The hook entry is cast to this type, so the compiler cannot notice if the signature here drifts
// from the function behind it.
typedef KvResult (*PFN_StoreFind)(uint32_t app, const uint8_t *flat, CK_ULONG size, uint32_t *cnt);

KvResult ReadTokenInfo(uint32_t slot, BlkTokenInfoTag *info)
{
    memset(info, 0, sizeof(*info));
    info->u4Size = KV_TOKEN_INFO_SIZE;
    info->u4Version = KV_TOKEN_INFO_VERSION;
    return XSlotGetTokenInfo(slot, info);
}

// A value of the caller's list copied into a template entry.
KvResult CopyEntry(const uint8_t *flat, CK_ULONG size, CK_ATTRIBUTE_TYPE type, CK_ULONG limit,
                   uint8_t *buffer, CK_ATTRIBUTE *entry)
{
    // A missing value and one longer than the limit both fail, while an empty one is accepted as
    // an entry of length 0. The entry points into the given buffer, which must therefore live
    // until the template is serialized.
    const uint8_t *value = nullptr;
    CK_ULONG length = 0;
    if (find_attribute(flat, size, type, &value, &length) != KV_OK || length > limit)
        return KvResult(CKR_FUNCTION_FAILED);
    memcpy(buffer, value, length);
    *entry = {type, buffer, length};
    return KV_OK;
}

// Runs with the slot lock already held by token_unwrap_key, so it can return from any step without
// unlocking.
KvResult Unwrap(uint32_t slot, CK_ULONG keyType, CK_OBJECT_HANDLE unwrappingKey, const uint8_t *flat,
                CK_ULONG size, const uint8_t *wrapped, CK_ULONG length, CK_OBJECT_HANDLE *handle)
{
    KvResult rc = KV_OK;
    if (!p11_profile(&rc))
        return rc;
    uint32_t algorithm = 0;
    if (keyType == CKK_RSA)
        algorithm = KV_ASYM_ALG_RSA;
    else if (keyType == g_p11Vendor.CKK_SM2)
        algorithm = KV_ASYM_ALG_SM2;
    else
        return KvResult(CKR_KEY_TYPE_INCONSISTENT);
    // Without an unwrapping key the provider's application is opened and the spec stays 1. With
    // one, its handle supplies both the application and the spec, and the target container is then
    // looked up in that same application.
    uint32_t app = 0, unwrapSpec = 1;
    if (unwrappingKey == 0) {
        char name[64] = {};
        if ((rc = p11_application_name(name, sizeof(name))) != KV_OK ||
            (rc = open_token_application(slot, name, &app)) != KV_OK)
            return rc;
    } else {
        uint32_t unwrapCnt = 0;
        if ((rc = KvResult(resolve_container_object(slot, unwrappingKey, true, &app, &unwrapCnt,
                                                    &unwrapSpec))) != KV_OK)
            return rc;
    }
    auto find = reinterpret_cast<PFN_StoreFind>(KvHookEntry(&g_blkP11Hook, P11_HOOK_STORE_FIND));
    auto check = reinterpret_cast<PFN_P11HookCheckOp>(KvHookEntry(&g_blkP11Hook, kHookCheckKind8));
    auto import = reinterpret_cast<PFN_P11HookImportRsaKey>(KvHookEntry(&g_blkP11Hook, kHookImport));
    // The find and import hooks are required; the check hook is optional, and its step is skipped
    // when the entry is null.
    if (!find || !import)
        return KV_ERR_INVALID_DATA;
    // The key and both stored objects are one creation, the private key's
    // stored object last.
    SlotCreation creation;
    uint32_t cnt = 0;
    if ((rc = find(app, flat, size, &cnt)) != KV_OK)
        return rc;
    // The unwrapped key fills a free half; it replaces no key pair.
    if (container_slot_used(cnt, CKO_PRIVATE_KEY, kTargetSpec) ||
        container_slot_used(cnt, CKO_PUBLIC_KEY, kTargetSpec))
        return KvResult(CKR_FUNCTION_FAILED);
    BlkTokenInfoTag info;
    if ((rc = ReadTokenInfo(slot, &info)) != KV_OK)
        return rc;
    if (check && (rc = check(slot, app, cnt, kTargetSpec)) != KV_OK)
        return rc;
    // The import hook takes a 32-bit length, so a larger one is refused before the cast:
    // 0x100000005 would otherwise arrive as 5.
    if (length > 0xFFFFFFFFul)
        return KvResult(CKR_WRAPPED_KEY_LEN_RANGE);
    // The spec passed for the unwrapping key is 1 or 2, any value other than 1 becoming 2. The
    // stored objects come after the import because they are built from the public key read back
    // from the container.
    if ((rc = import(slot, app, cnt, algorithm, kTargetSpec, unwrapSpec == 1 ? 1 : 2, wrapped,
                     uint32_t(length))) != KV_OK ||
        (rc = store_unwrapped_key_objects(slot, info.u4TokenType, app, cnt, keyType, flat, size, handle)) !=
            KV_OK)
        return rc;
    // Reached only when the import and both stored objects succeeded; every earlier failure
    // returns without calling Done.
    return creation.Done();
}

} // namespace

// Builds both lists completely before writing either, so a template that lacks a needed value or
// does not fit fails before any stored object is touched. The key pair must already be in the
// container.
KvResult store_unwrapped_key_objects(uint32_t slot, uint32_t tokenType, uint32_t app, uint32_t cnt,
                                     CK_ULONG keyType, const uint8_t *flat, CK_ULONG size,
                                     CK_OBJECT_HANDLE *handle)
{
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof(key));
    KvResult rc = XSlotCntReadPubKey2(cnt, kTargetSpec, &key);
    if (rc != KV_OK)
        return rc;
    // The RSA lengths come from the token, so they are held to the key structure's arrays before
    // the public records are sized and appended.
    if (key.algorithm != KV_ASYM_ALG_SM2 &&
        (key.byteLen > sizeof(key.body.rsa.modulus) || key.body.rsa.pubExpLen > sizeof(key.body.rsa.pubExp)))
        return KvResult(CKR_FUNCTION_FAILED);
    // The private-key object: the caller's list without secret values, then
    // the new public key.
    uint8_t priList[kWorkRoom];
    // Holds the room on the way in and the bytes used on the way out, which is where the public
    // records are then appended.
    CK_ULONG priLength = sizeof(priList);
    if ((rc = strip_private_attributes(priList, &priLength, flat, size, 3)) != KV_OK)
        return rc;
    // The append functions are not told how much room is left, so the sum is checked first: after
    // a stripped list of 1800 bytes, at most 200 bytes of public records fit.
    if (priLength + public_records_size(&key) > sizeof(priList))
        return KvResult(CKR_TEMPLATE_INCONSISTENT);
    if (key.algorithm == KV_ASYM_ALG_SM2)
        append_sm2_public(&key, priList + priLength);
    else
        append_rsa_public(&key, priList + priLength);
    priLength += public_records_size(&key);

    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = keyType == CKK_RSA ? CKK_RSA : g_p11Vendor.CKK_SM2;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    uint8_t id[kMaxNameValue], label[kMaxNameValue], params[kMaxSm2Params];
    // Entries 5, 6 and 9 are placeholders filled by index below, so reordering this table means
    // changing those indexes too.
    CK_ATTRIBUTE entries[10] = {
        {CKA_CLASS, &cls, sizeof(cls)},  {CKA_KEY_TYPE, &type, sizeof(type)},
        {CKA_TOKEN, &yes, sizeof(yes)},  {CKA_PRIVATE, &no, sizeof(no)},
        {CKA_VERIFY, &yes, sizeof(yes)}, {CKA_ID, nullptr, 0},
        {CKA_LABEL, nullptr, 0},         {CKA_ENCRYPT, &yes, sizeof(yes)},
        {CKA_WRAP, &yes, sizeof(yes)},   {0, nullptr, 0},
    };
    // Nine entries leave out the last placeholder, which only a non-RSA key fills.
    CK_ULONG count = 9;
    if ((rc = CopyEntry(flat, size, CKA_ID, kMaxNameValue, id, &entries[5])) != KV_OK ||
        (rc = CopyEntry(flat, size, CKA_LABEL, kMaxNameValue, label, &entries[6])) != KV_OK)
        return rc;
    if (keyType != CKK_RSA) {
        if ((rc = CopyEntry(flat, size, g_p11Vendor.CKA_SM2_PARAMS, kMaxSm2Params, params, &entries[9])) !=
            KV_OK)
            return rc;
        count = 10;
    }
    uint8_t pubList[kWorkRoom];
    CK_ULONG pubLength = sizeof(pubList);
    if ((rc = serialize_template(entries, count, pubList, &pubLength)) != KV_OK)
        return rc;

    // The chain stops at the first failure, and the handle is made only after both objects are
    // written, the private one last.
    uint32_t pubId = 0, priId = 0;
    if ((rc = XSlotObjectGetKeyPairId(cnt, kTargetSpec, &pubId, &priId, nullptr)) == KV_OK &&
        (rc = write_stored_object(app, kKindPublic, pubId, pubList, pubLength)) == KV_OK &&
        (rc = write_stored_object(app, kKindPrivate, priId, priList, priLength)) == KV_OK)
        rc = give_container_handle(slot, tokenType, kTargetSpec, cnt, CKO_PRIVATE_KEY, handle);
    KvMemSafeClear(priList, sizeof(priList));
    return rc;
}

// Holds the slot lock across the whole unwrap, from finding the container to making the handle.
// The single call between lock and unlock lets every outcome of Unwrap release it.
KvResult token_unwrap_key(CK_ULONG deviceSlot, CK_ULONG keyType, CK_OBJECT_HANDLE unwrappingKey,
                          const uint8_t *flat, CK_ULONG size, const uint8_t *wrapped, CK_ULONG length,
                          CK_OBJECT_HANDLE *handle)
{
    const uint32_t slot = uint32_t(deviceSlot);
    uint32_t lockFlag = 0;
    KvResult rc = token_lock(slot, &lockFlag);
    if (rc != KV_OK)
        return rc;
    rc = Unwrap(slot, keyType, unwrappingKey, flat, size, wrapped, length, handle);
    token_unlock(slot, lockFlag);
    return rc;
}
