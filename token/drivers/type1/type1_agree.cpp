// SM2 key agreement on the card in both roles. The agreed key never leaves
// the card: its session-key record holds no key bytes and names card key 255.
// The card keeps one agreement and one agreed key, so the agreement word
// carries the start number of its agreement (bits 16-31) beside the
// algorithm id, and the agreed key's record the number of the step that made
// it (type1_card_states.h).
#include "type1_card_states.h"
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

// A new record for the key the card keeps, made by the agreement step start.
void StoreAgreed(BlkFatSessionKeyTag *rec, uint32_t app, uint32_t cnt, uint32_t alg, uint16_t start)
{
    Type1SKeyWipe(rec);
    rec->u4CardKeyId = KV_T1_AGREED_KEY_ID | (uint32_t)start << 16;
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
    if (rc != 0)
        return rc;
    // The start replaces the card's agreement, also when it fails.
    const uint16_t start = Type1CardStart(ctx, kT1CardAgree);
    if ((rc = FatCmdSm2AgreeData(slot, ref, row->u1CardCode, id, idLen, tmpPub)) == 0)
        *agreementId = (alg & 0xFFFFu) | (uint32_t)start << 16;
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
    if (rc != 0)
        return rc;
    const uint16_t start = Type1CardStart(ctx, kT1CardAgree);
    if ((rc = FatCmdSm2AgreeDataAndKey(slot, ref, row->u1CardCode, ownId, ownIdLen, peerPub, peerTmpPub,
                                       peerId, peerIdLen, ownTmpPub)) != 0)
        return rc;
    StoreAgreed(Type1SKeyAt(ctx, handle), app, cnt, alg, start);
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
    const uint32_t alg = agreementId & 0xFFFFu;
    if (rc == 0)
        rc = Type1SymmAlg(alg, &row);
    if (rc == 0)
        rc = Type1SKeyFreeHandle(ctx, &handle);
    // The card finishes only the agreement it keeps: a word of another one
    // gets the card's answer unsent.
    if (rc == 0 && !Type1CardOwns(ctx, kT1CardAgree, (uint16_t)(agreementId >> 16)))
        rc = KV_ERR_T1_NOT_STARTED;
    if (rc != 0)
        return rc;
    const uint16_t start = Type1CardStart(ctx, kT1CardAgree);
    if ((rc = FatCmdSm2AgreeKey(slot, id, idLen, peerPub, peerTmpPub)) != 0)
        return rc;
    StoreAgreed(Type1SKeyAt(ctx, handle), app, cnt, alg, start);
    *keyId = handle;
    return 0;
}
