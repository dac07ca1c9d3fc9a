// A token initialisation that every program finishes. Its first card write
// is the label: the new label text, a zero byte, then a mark. Every interface
// ends a label at its first zero byte, so none writes the mark; readers show
// the new label meanwhile. From that write on the initialisation has
// happened: whoever opens the token next deletes the default application,
// makes it afresh with the default PINs and writes the plain label. A cut
// before it leaves the old token whole, a cut after it the new one. Once the
// old application is gone the mark says so, before the new one is made: an
// end that stops after that makes the application if it is missing and
// writes the label, and never deletes one a program may have used since.
#include "drivers/type2/type2_cache_internal.h"
#include "drivers/type2/type2_ops.h"

namespace kv {
namespace type2 {
namespace {

// "KI": the old application is to go; "KJ": it went, the new one is to be
// made if missing.
constexpr uint8_t kMarkTag[2][2] = {{'K', 'I'}, {'K', 'J'}};
constexpr uint32_t kTagLength = 2;
// The first bytes of the label's SM3 digest: bytes some other tool left
// after a zero are not taken for a mark.
constexpr uint32_t kMarkDigest = 4;
constexpr uint32_t kMarkTail = 1 + kTagLength + kMarkDigest;
constexpr uint16_t kAppNotFound = 0x6A8B;
constexpr uint16_t kAppExists = 0x6A89;

bool LabelDigest(const char *label, uint32_t len, uint8_t out[kMarkDigest])
{
    uint8_t digest[32];
    if (KvHashData(KV_HASH_SM3, reinterpret_cast<const uint8_t *>(label), len, digest) != sizeof(digest))
        return false;
    memcpy(out, digest, kMarkDigest);
    return true;
}

// Writes the label with the mark of the stage.
KvResult WriteMarked(uint32_t slot, const char *label, uint32_t len, Type2InitStage stage)
{
    char marked[KV_T2_LABEL_MAX] = {};
    memcpy(marked, label, len);
    memcpy(marked + len + 1, kMarkTag[stage == Type2InitStage::kAppGone], kTagLength);
    if (!LabelDigest(label, len, reinterpret_cast<uint8_t *>(marked) + len + 1 + kTagLength))
        return KV_ERR_INVALID_DATA;
    return Ops().DrvChangeLabel(slot, marked, len + kMarkTail);
}

} // namespace

KvResult Type2CreateDefaultApp(uint32_t slot, const Type2DefaultApp &d)
{
    uint32_t app = 0;
    return Ops().DrvAppCreate(slot, d.name, reinterpret_cast<const char *>(d.soPin), d.soPinLen, d.soRetries,
                              reinterpret_cast<const char *>(d.userPin), d.userPinLen, d.userRetries,
                              d.rights, &app);
}

uint32_t Type2InitMarkedLabelMax() { return KV_T2_LABEL_MAX - kMarkTail; }

bool Type2InitPendingLabel(const char (&field)[KV_T2_LABEL_MAX], std::string *label, Type2InitStage *stage)
{
    const uint32_t len = uint32_t(strnlen(field, KV_T2_LABEL_MAX));
    if (len == 0 || len > Type2InitMarkedLabelMax())
        return false;
    const char *tail = field + len + 1;
    uint8_t digest[kMarkDigest];
    const bool gone = memcmp(tail, kMarkTag[1], kTagLength) == 0;
    if ((!gone && memcmp(tail, kMarkTag[0], kTagLength) != 0) || !LabelDigest(field, len, digest) ||
        memcmp(tail + kTagLength, digest, kMarkDigest) != 0)
        return false;
    for (const char *p = field + len + kMarkTail; p < field + KV_T2_LABEL_MAX; ++p)
        if (*p != 0)
            return false;
    label->assign(field, len);
    *stage = gone ? Type2InitStage::kAppGone : Type2InitStage::kMarked;
    return true;
}

KvResult Type2InitFinish(uint32_t slot, const Type2DefaultApp &d, const char *label, uint32_t len,
                         Type2InitStage stage, bool *made)
{
    *made = false;
    const BlkDrvFunTag &ops = Ops();
    KvResult rc = 0;
    if (stage == Type2InitStage::kMarked) {
        rc = ops.DrvAppDelete(slot, d.name);
        if (rc != 0 && CardSw(rc) != kAppNotFound)
            return rc;
        if ((rc = WriteMarked(slot, label, len, Type2InitStage::kAppGone)) != 0)
            return rc;
    }
    // One made since (an end cut after its creation) is the new one.
    rc = Type2CreateDefaultApp(slot, d);
    if (rc != 0 && CardSw(rc) != kAppExists)
        return rc;
    *made = true;
    return ops.DrvChangeLabel(slot, label, len);
}

KvResult Type2InitEndPending(uint32_t slot, Type2DrvContext *ctx, const Type2DefaultApp &d, bool *finished)
{
    Type2DevInfo info;
    std::string label;
    Type2InitStage stage = Type2InitStage::kMarked;
    if (Type2CopyDevInfo(slot, &info) != 0 || !Type2InitPendingLabel(info.label, &label, &stage))
        return 0;
    // The old application went in another program's end: what this process
    // knows of it (its record, the PINs and sessions it keeps) goes too, as
    // this process's own deletion drops it, and the card answers the create.
    if (stage == Type2InitStage::kAppGone)
        ForgetApp(ctx, slot, d.name);
    bool made = false;
    const KvResult rc = Type2InitFinish(slot, d, label.data(), uint32_t(label.size()), stage, &made);
    if (made) {
        *finished = true;
        Type2EmptyLists(ctx);
        Type2PublishChange(ctx, KV_T2_CHANGE_CONTENT);
    }
    // Until the new application is made the caller fails, whatever the card
    // answered: an application used meanwhile would be deleted by the next
    // end. Once it is made, a later open writes only the plain label the
    // card refused; one that stopped answering fails the caller, which a
    // later attach repeats.
    return made && CardSw(rc) != 0 ? 0 : rc;
}

KvResult Type2InitEndBeforeChange(Type2DrvContext *ctx, const Type2AppRecord *app)
{
    ProductProfile *profile = nullptr;
    if (Profile(&profile) != 0 || !profile || profile->u4FixedAppMode != 1 ||
        strncmp(app->name, profile->szAppName, sizeof(app->name)) != 0)
        return 0;
    // The label as the card holds it in this claim.
    if (!Type2DevInfoReadInClaim(ctx->slotId))
        DevSlotSetProp(ctx->slotId, KV_T2_PROP_DEVINFO, nullptr, 0);
    Type2DefaultApp d;
    bool finished = false;
    KvResult rc = DefaultApp(ctx->slotId, &d);
    // The end drops this process's record of the old application.
    char name[sizeof(app->name) + 1] = {};
    memcpy(name, app->name, sizeof(app->name));
    if (rc == 0)
        rc = Type2InitEndPending(ctx->slotId, ctx, d, &finished);
    KvMemSafeClear(&d, sizeof(d));
    if (rc != 0 || !finished)
        return rc;
    // The change goes into the application made in place of the one it
    // named, as it would had the initialisation ended before this call: its
    // record is read again from the card, under its new id.
    Type2AppRecord *record = ctx->cache ? FindAppRecord(ctx->cache, name) : nullptr;
    if (!record)
        return Type2AppOpenByName(ctx, name, nullptr, nullptr);
    if ((rc = LoadAppRecord(ctx, record, name)) == 0 && record->references > 1)
        record->references--;
    return rc;
}

KvResult Type2InitWhole(uint32_t slot, const Type2DefaultApp &d, const char *label, uint32_t len)
{
    if (!label || len == 0 || len > Type2InitMarkedLabelMax())
        return KV_T2_ERR_ARG;
    KvResult rc = WriteMarked(slot, label, len, Type2InitStage::kMarked);
    bool made = false;
    return rc != 0 ? rc : Type2InitFinish(slot, d, label, len, Type2InitStage::kMarked, &made);
}

} // namespace type2
} // namespace kv
