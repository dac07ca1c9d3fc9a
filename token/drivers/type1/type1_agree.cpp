// SM2 key agreement on the card in both roles. The agreed key never leaves
// the card: its session-key record holds no key bytes and names card key 255.
#include "type1_keyslots.h"
#include "type1_skeys.h"

namespace {

// The card reference of the SM2 private key of a container key; a key of
// another algorithm is no key for the agreement.
KvResult Sm2KeyRef(BlkZuzEvaroCtxTag *ctx, uint32_t cnt, uint32_t spec, uint16_t *ref)
{
    uint8_t alg = 0;
    KvResult rc = Type1ResolvePrivateKey(ctx, cnt, spec, ref, &alg);
    return rc == 0 && alg != KV_T1_KEY_ALG_SM2 ? KV_ERR_T1_NOT_FOUND : rc;
}

// A new record for the key the card keeps.
void StoreAgreed(BlkFatSessionKeyTag *rec, uint32_t app, uint32_t cnt, uint32_t alg)
{
    Type1SKeyWipe(rec);
    rec->u4CardKeyId = KV_T1_AGREED_KEY_ID;
    rec->u4Flags = KV_T1_SKEY_IN_USE;
    rec->u4App = app;
    rec->u4Container = cnt;
    rec->u4Alg = alg;
}

// The context, the container's SM2 key for the role and the algorithm row of an
// agreement; outputs tells whether the caller gave its output places.
KvResult BeginAgreement(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t role, uint32_t alg, bool outputs,
                        BlkZuzEvaroCtxTag **ctx, uint16_t *ref, const BlkT1SymmAlgTag **row)
{
    KvResult rc = Type1AppCtx(slot, app, ctx);
    if (rc == 0 && !outputs)
        rc = KV_ERR_T1_SKEY_PARAM;
    if (rc == 0)
        rc = Sm2KeyRef(*ctx, cnt, role, ref);
    if (rc == 0)
        rc = Type1SymmAlg(alg, row);
    return rc;
}

} // namespace

KvResult Type1DrvSm2KeyAgreeGenData(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t role, uint32_t alg,
                                    uint32_t mode, const uint8_t *id, uint32_t idLen, BlkAsymKeyTag *tmpPub,
                                    uint32_t *agreementId)
{
    (void)mode;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    const BlkT1SymmAlgTag *row = nullptr;
    uint16_t ref = 0;
    KvResult rc = BeginAgreement(slot, app, cnt, role, alg, tmpPub && agreementId, &ctx, &ref, &row);
    if (rc == 0)
        rc = FatCmdSm2AgreeData(slot, ref, row->u1CardCode, id, idLen, tmpPub);
    if (rc == 0)
        *agreementId = alg;
    return rc;
}

KvResult Type1DrvSm2KeyAgreeGenDataAndKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t role,
                                          uint32_t alg, uint32_t mode, const uint8_t *peerId,
                                          uint32_t peerIdLen, const uint8_t *ownId, uint32_t ownIdLen,
                                          const BlkAsymKeyTag *peerPub, const BlkAsymKeyTag *peerTmpPub,
                                          BlkAsymKeyTag *ownTmpPub, uint32_t *keyId)
{
    (void)mode;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    const BlkT1SymmAlgTag *row = nullptr;
    uint16_t ref = 0;
    uint32_t handle = 0;
    KvResult rc = BeginAgreement(slot, app, cnt, role, alg, ownTmpPub && keyId, &ctx, &ref, &row);
    if (rc == 0)
        rc = Type1SKeyFreeHandle(ctx, &handle);
    if (rc == 0)
        rc = FatCmdSm2AgreeDataAndKey(slot, ref, row->u1CardCode, ownId, ownIdLen, peerPub, peerTmpPub,
                                      peerId, peerIdLen, ownTmpPub);
    if (rc != 0)
        return rc;
    StoreAgreed(Type1SKeyAt(ctx, handle), app, cnt, alg);
    *keyId = handle;
    return 0;
}

KvResult Type1DrvSm2KeyAgreeGenKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t agreementId,
                                   const uint8_t *id, uint32_t idLen, const BlkAsymKeyTag *peerPub,
                                   const BlkAsymKeyTag *peerTmpPub, uint32_t *keyId)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    const BlkT1SymmAlgTag *row = nullptr;
    uint32_t handle = 0;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc == 0 && !keyId)
        rc = KV_ERR_T1_SKEY_PARAM;
    if (rc == 0)
        rc = Type1SymmAlg(agreementId, &row);
    if (rc == 0)
        rc = Type1SKeyFreeHandle(ctx, &handle);
    if (rc == 0)
        rc = FatCmdSm2AgreeKey(slot, id, idLen, peerPub, peerTmpPub);
    if (rc != 0)
        return rc;
    StoreAgreed(Type1SKeyAt(ctx, handle), app, cnt, agreementId);
    *keyId = handle;
    return 0;
}
