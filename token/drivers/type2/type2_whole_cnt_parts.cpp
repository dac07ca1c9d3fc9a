// Parts of a container deleted as one change. A certificate goes with its
// stored attributes, a key pair with the stores of its keys: two or three
// card commands, which a cut between would leave as neither the old nor the
// new container. One command is sent as it is; more go through the
// application's journal (type2_journal.cpp), which holds the container's
// card id and the deletions in order, the part a reader sees (certificate,
// key pair) before the stores. Whoever finishes the journal deletes what is
// left of that container: one made again under its name has another id,
// which these commands name, and keeps its parts.
#include "drivers/type2/type2_whole_internal.h"

namespace kv {
namespace type2 {
namespace {

constexpr uint16_t kNoContainer = 0x6A88; // also: no such certificate or key pair
constexpr uint32_t kCertSelector = 16, kPairSelector = 32;
constexpr size_t kIdLength = 2, kStepLength = 2;

// The card id, then each step as what and its key type or store kind.
bool StepsOf(const WholeTarget &t, uint16_t *cntId, std::vector<CntPartStep> *steps)
{
    const std::vector<uint8_t> &c = t.content;
    if (c.size() < kIdLength + kStepLength || (c.size() - kIdLength) % kStepLength != 0)
        return false;
    *cntId = uint16_t(c[0] << 8 | c[1]);
    steps->clear();
    for (size_t at = kIdLength; at < c.size(); at += kStepLength) {
        const CntPartStep step = {CntPart(c[at]), c[at + 1]};
        const bool keyType = step.arg == 1 || step.arg == 2;
        const bool known = step.what == CntPart::kCert || step.what == CntPart::kPair
                               ? keyType
                               : step.what == CntPart::kStore && step.arg >= 1 && step.arg <= 6;
        if (!known)
            return false;
        steps->push_back(step);
    }
    return true;
}

} // namespace

KvResult SendCntPartStep(uint32_t slot, uint16_t appId, uint16_t cntId, const CntPartStep &step)
{
    switch (step.what) {
    case CntPart::kCert:
        return Type2CmdDeleteKeyPair(slot, appId, cntId, kCertSelector, step.arg);
    case CntPart::kPair:
        return Type2CmdDeleteKeyPair(slot, appId, cntId, kPairSelector, step.arg);
    case CntPart::kStore:
        return Type2CmdDeleteKeyObj(slot, appId, cntId, step.arg);
    }
    return KV_T2_ERR_ARG;
}

bool CntPartsWellFormed(const WholeTarget &t)
{
    uint16_t cntId = 0;
    std::vector<CntPartStep> steps;
    return StepsOf(t, &cntId, &steps);
}

KvResult ApplyCntParts(Type2DrvContext *ctx, const Type2AppRecord *app, const WholeTarget &t, bool maker)
{
    uint16_t cntId = 0;
    std::vector<CntPartStep> steps;
    if (!StepsOf(t, &cntId, &steps))
        return KV_T2_ERR_ARG;
    for (const CntPartStep &step : steps) {
        const KvResult rc = SendCntPartStep(ctx->slotId, uint16_t(app->appId), cntId, step);
        // To whoever finishes the journal, a part or a container no longer
        // there is deleted; its maker answers what the card said.
        if (rc != 0 && (maker || CardSw(rc) != kNoContainer))
            return rc;
    }
    return 0;
}

void CntPartsFollow(Type2DrvContext *ctx, const Type2AppRecord *app, const WholeTarget &t)
{
    uint16_t cntId = 0;
    std::vector<CntPartStep> steps;
    Type2CntRecord *r = Type2CntFind(ctx, app->appId, t.name.c_str(), 0);
    if (r && StepsOf(t, &cntId, &steps) && r->cntId == cntId)
        Type2CntForgetKept(ctx, r);
}

KvResult DeleteCntParts(Type2DrvContext *ctx, const Type2AppRecord *app, const Type2CntRecord *cnt,
                        const std::vector<CntPartStep> &steps)
{
    if (!ctx || !app || !cnt)
        return KV_T2_ERR_ARG;
    if (steps.empty())
        return 0;
    if (steps.size() == 1)
        return SendCntPartStep(ctx->slotId, uint16_t(app->appId), uint16_t(cnt->cntId), steps[0]);
    std::vector<WholeTarget> targets(1);
    WholeTarget &t = targets[0];
    t.kind = WholeKind::kCntParts;
    t.name.assign(cnt->name, strnlen(cnt->name, KV_T2_NAME_MAX));
    t.content = {uint8_t(cnt->cntId >> 8), uint8_t(cnt->cntId)};
    for (const CntPartStep &step : steps) {
        t.content.push_back(uint8_t(step.what));
        t.content.push_back(step.arg);
    }
    return MakeWholeChange(ctx, app, targets);
}

} // namespace type2
} // namespace kv
