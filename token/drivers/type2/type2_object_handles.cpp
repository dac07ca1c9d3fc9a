// Object handles without the token: filtering a handle list by class, the
// handles of a container's key objects and the container of a key object.
#include "drivers/type2/type2_internal.h"
#include "drivers/type2/type2_ops.h"

namespace kv {
namespace type2 {
namespace {

// Works on object handles by their bits alone, without asking the card. A handle holds its class
// in bits 28-31, the application in 20-27, the key type in 16-19 and the container id in 0-15.
// DrvObjectGetKeyPairId packs these fields, DrvObjectGetCntHandle takes them apart and
// DrvObjectFilter selects by class.
constexpr uint32_t kMaxAppHandle = 255;
// The bit lies inside the key type field of certificates and keys, so the filter ignores it for
// those classes.
constexpr uint32_t kPrivateBit = 1u << 16;
constexpr uint32_t kClassCert = 1, kClassPublic = 2, kClassPrivate = 3, kClassSecret = 4;

uint32_t ClassOf(uint32_t handle) { return handle >> 28; }

} // namespace

KvResult DrvObjectFilter(uint32_t, uint32_t app, uint32_t classSel, uint32_t *ids, uint32_t *count)
{
    if (app > kMaxAppHandle)
        return KV_T2_ERR_BAD_HANDLE;
    uint32_t cls = 0, privateFlag = 0;
    bool anyVisibility = false;
    switch (classSel) {
    case kClassCert:
    case kClassPublic:
    case kClassPrivate:
        cls = classSel, anyVisibility = true;
        break;
    case 0:
    case kClassSecret:
        cls = classSel;
        break;
    case 0x8000:
    case 0x8004:
        // 0x8004 selects class 4 with the private bit set; plain 4 selects the same class with it
        // clear.
        cls = classSel & 0xF, privateFlag = kPrivateBit;
        break;
    default:
        return KV_T2_ERR_UNSUPPORTED;
    }
    if (!count || (!ids && *count))
        return KV_T2_ERR_ARG;
    // The list is compacted in place: kept never passes i, so no unread handle is overwritten.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < *count; ++i)
        if (ClassOf(ids[i]) == cls && (anyVisibility || (ids[i] & kPrivateBit) == privateFlag))
            ids[kept++] = ids[i];
    return KvGetReturnCount(ids, kept, ids, count, sizeof(uint32_t));
}

KvResult DrvObjectGetKeyPairId(uint32_t, uint32_t app, uint32_t cntId, uint32_t keyType, uint32_t *pubKey,
                               uint32_t *privKey, uint32_t *cert)
{
    // Application 1, key type 2 and container 5 give the base 0x00120005, hence public key
    // 0x20120005, private key 0x30120005 and certificate 0x10120005.
    uint32_t base = (app << 20) | ((keyType & 0xF) << 16) | (cntId & 0xFFFF);
    if (pubKey)
        *pubKey = kClassPublic << 28 | base;
    if (privKey)
        *privKey = kClassPrivate << 28 | base;
    if (cert)
        *cert = kClassCert << 28 | base;
    return 0;
}

KvResult DrvObjectGetCntHandle(uint32_t, uint32_t app, uint32_t handle, uint32_t *cntId, uint32_t *keyType)
{
    if (app > kMaxAppHandle)
        return KV_T2_ERR_BAD_HANDLE;
    if (!cntId || !keyType)
        return KV_T2_ERR_ARG;
    uint32_t cls = ClassOf(handle);
    if (cls > kClassSecret)
        return KV_T2_ERR_ARG;
    // Objects of classes 0 and 4 belong to no container; the call still succeeds, so callers must
    // test for 0xFFFFFFFF.
    if (cls == 0 || cls == kClassSecret) {
        *cntId = 0xFFFFFFFFu, *keyType = 0;
        return 0;
    }
    *cntId = handle & 0xFFFF;
    *keyType = (handle >> 16) & 0xF;
    return 0;
}

} // namespace type2
} // namespace kv
