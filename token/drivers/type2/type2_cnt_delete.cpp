// Container deletion by mask: the whole container (0x33), or for one key
// half its certificate (0x10), its key pair (0x20), or only the public (0x1000)
// or private (0x2000) key object. The parts of one half go as one change
// (type2_whole_cnt_parts.cpp).
#include "drivers/type2/type2_keys_internal.h"
#include "drivers/type2/type2_whole_internal.h"

#include <initializer_list>

using namespace kv::type2;

namespace {

constexpr uint32_t kMaskWhole = 0x33;
constexpr uint32_t kMaskExch = 0x01, kMaskSign = 0x02, kMaskCert = 0x10, kMaskPair = 0x20;
constexpr uint32_t kMaskPubObj = 0x1000, kMaskPrivObj = 0x2000;
// The card's answer for a container it does not hold.
constexpr KvResult kNoContainer = KV_ERR_CARD_SW_BASE | 0x6A88;

void DropObjectCaches(const CntScope &s, uint32_t keyType)
{
    for (uint32_t cls = 1; cls <= 3; ++cls)
        Type2ObjDropAttr(s.ctx, s.cnt->appId, s.cnt->cntId, keyType, cls);
}

// The card deletes a whole container by its name alone. The container of
// that name must be the one this handle names (the card's id for it, read
// now): after another program deleted it and made one again under that
// name, the handle's container is gone, and the new one is not this
// handle's to delete.
KvResult DeleteWhole(uint32_t slot, CntScope &s)
{
    uint16_t id = 0;
    KvResult rc = Type2CmdOpenCnt(slot, s.AppId(), s.cnt->name, &id);
    if (rc == 0 && id != s.CntId())
        rc = kNoContainer;
    if (rc == 0)
        rc = Type2CmdDeleteCnt(slot, s.AppId(), s.cnt->name);
    if (rc != 0)
        return rc;
    for (uint32_t keyType : {2u, 1u}) {
        Type2ObjDropCert(s.ctx, s.cnt->appId, s.cnt->cntId, keyType);
        DropObjectCaches(s, keyType);
    }
    Sm2CtxDrop(s.ctx, s.appHandle, s.cntHandle);
    SessionsDropCnt(s.ctx, s.appHandle, s.cntHandle);
    for (Type2CntName &n : s.ctx->cntNames)
        if (n.handle == s.cntHandle && !FieldEmpty(n.cntName))
            memset(&n, 0, sizeof(n));
    memset(s.cnt, 0, sizeof(*s.cnt));
    return 0;
}

// The steps of one deletion, and what this process keeps following them as
// they are planned: the change then makes them all or, failing, the
// container is read again at its next use.
struct Plan {
    CntScope &s;
    std::vector<CntPartStep> steps;
    void Add(CntPart what, uint32_t arg) { steps.push_back({what, uint8_t(arg)}); }
};

// The key pair of one half goes from the card, and with it what this process
// keeps of the pair and of its key objects' attributes.
void DeletePair(Plan &p, uint32_t keyType)
{
    CntScope &s = p.s;
    p.Add(CntPart::kPair, keyType);
    Type2CntHalf &h = HalfOf(s.cnt, keyType);
    h.held = 0;
    h.present = 0;
    memset(h.pub, 0, sizeof(h.pub));
    s.cnt->loadFlags &= ~KeyCachedBit(keyType);
    Type2ObjDropAttr(s.ctx, s.cnt->appId, s.cnt->cntId, keyType, 2);
    Type2ObjDropAttr(s.ctx, s.cnt->appId, s.cnt->cntId, keyType, 3);
}

// The card drops a private key only with its key pair, and would report a
// pair it still holds to the next process that reads the container (as a
// pair: its container information does not tell a lone public key from
// one). So the pair goes from the card (before the stores: a reader sees
// the pair), and the public key with its stored object goes with it.
void DropPrivateKey(Plan &p, uint32_t keyType)
{
    CntScope &s = p.s;
    Type2CntHalf &h = HalfOf(s.cnt, keyType);
    DeletePair(p, keyType);
    Sm2CtxDrop(s.ctx, s.appHandle, s.cntHandle);
    p.Add(CntPart::kStore, PrivKind(keyType));
    h.objLen[2] = 0;
    if (h.objLen[1] != 0) {
        p.Add(CntPart::kStore, PubKind(keyType));
        h.objLen[1] = 0;
    }
}

// The parts of one half the mask names, planned.
void PlanParts(Plan &p, uint32_t keyType, uint32_t mask)
{
    CntScope &s = p.s;
    Type2CntHalf &h = HalfOf(s.cnt, keyType);
    if (mask & kMaskCert) {
        if (h.certPresent)
            p.Add(CntPart::kCert, keyType);
        h.certPresent = 0;
        h.certLen = 0;
        s.cnt->loadFlags &= ~CertCachedBit(keyType);
        Type2ObjDropCert(s.ctx, s.cnt->appId, s.cnt->cntId, keyType);
        if (h.objLen[0] != 0) {
            p.Add(CntPart::kStore, CertKind(keyType));
            h.objLen[0] = 0;
        }
    }
    if ((mask & kMaskPair) && h.present && h.held)
        DeletePair(p, keyType);
    if ((mask & kMaskPrivObj) && h.held)
        DropPrivateKey(p, keyType);
    if ((mask & kMaskPubObj) && h.present) {
        // A public key the card holds alone goes from the card too; beside a
        // private key it stays there, and the key bytes stay here: the
        // private key still signs with their length.
        if (!h.held)
            p.Add(CntPart::kPair, keyType);
        p.Add(CntPart::kStore, PubKind(keyType));
        h.objLen[1] = 0;
        h.present = 0;
        s.cnt->loadFlags &= ~KeyCachedBit(keyType);
        if (!h.held)
            memset(h.pub, 0, sizeof(h.pub));
    }
    if (!h.present && !h.held) {
        h.keyLen = 0;
        h.isSm2 = 0;
    }
}

// The parts of one half the mask names, deleted as one change.
KvResult DeleteParts(CntScope &s, uint32_t keyType, uint32_t mask)
{
    Plan p{s, {}};
    PlanParts(p, keyType, mask);
    const KvResult rc = DeleteCntParts(s.ctx, s.app, s.cnt, p.steps);
    if (rc != 0)
        Type2CntForgetKept(s.ctx, s.cnt);
    return rc;
}

} // namespace

namespace kv {
namespace type2 {

KvResult DrvCntDelete(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t mask)
{
    CntScope s;
    KvResult rc = BeginCnt(slot, app, cnt, &s);
    // A whole change left unfinished that a kept list shows may write this
    // container's stores: it is made first, so that it writes none into a
    // container made later.
    if (rc == 0)
        rc = Type2JournalSettleForChange(s.ctx, s.app);
    if (rc != 0)
        return rc;
    return Type2ChangeContent(s.ctx, [&]() -> KvResult {
        if (mask == kMaskWhole)
            return DeleteWhole(slot, s);
        uint32_t keyType = (mask & kMaskSign) ? 2 : (mask & kMaskExch) ? 1 : 0;
        KvResult deleted = keyType ? DeleteParts(s, keyType, mask) : 0;
        // Both key types of a container share one SM2 encryption context.
        if (deleted == 0 && (mask & kMaskPair) && (mask & (kMaskSign | kMaskExch)))
            Sm2CtxDrop(s.ctx, app, cnt);
        return deleted;
    });
}

} // namespace type2
} // namespace kv
