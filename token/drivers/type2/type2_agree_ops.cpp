// SM2 key agreement on a container's key: the token computes, the driver
// passes the Slot layer's arguments to the three commands with the card ids
// of the application and the container.
#include "drivers/type2/type2_keys_internal.h"

namespace kv {
namespace type2 {

// The role word is the Slot layer's; the command knows its role.
KvResult DrvSm2KeyAgreeGenData(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t, uint32_t alg,
                               uint32_t mode, const uint8_t *id, uint32_t idLen, BlkAsymKeyTag *tmpPub,
                               uint32_t *agreementId)
{
    CntScope s;
    KvResult rc = BeginCnt(slot, app, cnt, &s);
    if (rc != 0)
        return rc;
    return Type2CmdAgreeGenData(slot, s.AppId(), s.CntId(), alg, mode, id, idLen, tmpPub, agreementId);
}

KvResult DrvSm2KeyAgreeGenDataAndKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t, uint32_t alg,
                                     uint32_t mode, const uint8_t *peerId, uint32_t peerIdLen,
                                     const uint8_t *ownId, uint32_t ownIdLen, const BlkAsymKeyTag *peerPub,
                                     const BlkAsymKeyTag *peerTmpPub, BlkAsymKeyTag *ownTmpPub,
                                     uint32_t *keyId)
{
    CntScope s;
    KvResult rc = BeginCnt(slot, app, cnt, &s);
    if (rc != 0)
        return rc;
    return Type2CmdAgreeGenDataAndKey(slot, s.AppId(), s.CntId(), alg, mode, peerPub, peerTmpPub, peerId,
                                      peerIdLen, ownId, ownIdLen, ownTmpPub, keyId);
}

KvResult DrvSm2KeyAgreeGenKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t agreementId,
                              const uint8_t *id, uint32_t idLen, const BlkAsymKeyTag *peerPub,
                              const BlkAsymKeyTag *peerTmpPub, uint32_t *keyId)
{
    CntScope s;
    KvResult rc = BeginCnt(slot, app, cnt, &s);
    if (rc != 0)
        return rc;
    return Type2CmdAgreeGenKey(slot, s.AppId(), s.CntId(), agreementId, peerPub, peerTmpPub, id, idLen,
                               keyId);
}

} // namespace type2
} // namespace kv
