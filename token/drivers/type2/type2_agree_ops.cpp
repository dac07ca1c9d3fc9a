// SM2 key agreement on a container's key: the token computes, the driver
// passes the Slot layer's arguments to the three commands with the card ids
// of the application and the container.
#include "drivers/type2/type2_cache_internal.h"
#include "drivers/type2/type2_ops.h"

namespace kv {
namespace type2 {
namespace {

KvResult CardIds(uint32_t slot, uint32_t app, uint32_t cnt, uint16_t *appId, uint16_t *cntId)
{
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *a = nullptr;
    Type2CntRecord *c = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, nullptr, &a);
    if (rc == 0)
        rc = Type2CntGet(ctx, a, cnt, &c);
    if (rc == 0 && !c)
        rc = KV_T2_ERR_NOT_OPEN;
    if (rc != 0)
        return rc;
    *appId = uint16_t(a->appId);
    *cntId = uint16_t(c->cntId);
    return 0;
}

} // namespace

// The role word is the Slot layer's; the command knows its role.
KvResult DrvSm2KeyAgreeGenData(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t, uint32_t alg,
                               uint32_t mode, const uint8_t *id, uint32_t idLen, BlkAsymKeyTag *tmpPub,
                               uint32_t *agreementId)
{
    uint16_t appId = 0, cntId = 0;
    KvResult rc = CardIds(slot, app, cnt, &appId, &cntId);
    return rc != 0 ? rc : Type2CmdAgreeGenData(slot, appId, cntId, alg, mode, id, idLen, tmpPub, agreementId);
}

KvResult DrvSm2KeyAgreeGenDataAndKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t, uint32_t alg,
                                     uint32_t mode, const uint8_t *peerId, uint32_t peerIdLen,
                                     const uint8_t *ownId, uint32_t ownIdLen, const BlkAsymKeyTag *peerPub,
                                     const BlkAsymKeyTag *peerTmpPub, BlkAsymKeyTag *ownTmpPub,
                                     uint32_t *keyId)
{
    uint16_t appId = 0, cntId = 0;
    KvResult rc = CardIds(slot, app, cnt, &appId, &cntId);
    if (rc != 0)
        return rc;
    return Type2CmdAgreeGenDataAndKey(slot, appId, cntId, alg, mode, peerPub, peerTmpPub, peerId, peerIdLen,
                                      ownId, ownIdLen, ownTmpPub, keyId);
}

KvResult DrvSm2KeyAgreeGenKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t agreementId,
                              const uint8_t *id, uint32_t idLen, const BlkAsymKeyTag *peerPub,
                              const BlkAsymKeyTag *peerTmpPub, uint32_t *keyId)
{
    uint16_t appId = 0, cntId = 0;
    KvResult rc = CardIds(slot, app, cnt, &appId, &cntId);
    if (rc != 0)
        return rc;
    return Type2CmdAgreeGenKey(slot, appId, cntId, agreementId, peerPub, peerTmpPub, id, idLen, keyId);
}

} // namespace type2
} // namespace kv
