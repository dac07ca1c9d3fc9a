// A file write of more than one card command, made whole: the card writes a
// file only in place, piece by piece, so the bytes go into the journal first
// and a cut at any command leaves the old content or, once the journal's head
// is on the card, the new one, which whoever finds the journal writes again.
#include "drivers/type2/type2_whole_internal.h"

namespace kv {
namespace type2 {
namespace {

constexpr uint32_t kOffsetBytes = 4;
// The card's answer where it has no room for the journal.
constexpr uint16_t kNoRoom = 0x6A84;

uint32_t RangeOffset(const WholeTarget &t)
{
    uint32_t offset = 0;
    memcpy(&offset, t.content.data(), kOffsetBytes);
    return offset;
}

const uint8_t *RangeBytes(const WholeTarget &t) { return t.content.data() + kOffsetBytes; }

} // namespace

WholeTarget FileRangeTarget(const char *name, uint32_t offset, const uint8_t *data, uint32_t len)
{
    WholeTarget t;
    t.kind = WholeKind::kFileRange;
    t.name = name;
    t.content.resize(kOffsetBytes + size_t(len));
    memcpy(t.content.data(), &offset, kOffsetBytes);
    if (len)
        memcpy(t.content.data() + kOffsetBytes, data, len);
    return t;
}

bool FileRangeWellFormed(const WholeTarget &t)
{
    return t.content.size() > kOffsetBytes && RangeOffset(t) <= UINT32_MAX - FileRangeLength(t);
}

uint32_t FileRangeLength(const WholeTarget &t) { return uint32_t(t.content.size() - kOffsetBytes); }

bool FileRangeFits(const WholeTarget &t, const TargetState &file)
{
    return file.present && RangeOffset(t) <= file.size && FileRangeLength(t) <= file.size - RangeOffset(t);
}

KvResult ApplyFileRange(Type2DrvContext *ctx, const Type2AppRecord *app, const WholeTarget &t,
                        const TargetState *known, uint32_t piece)
{
    const uint32_t slot = ctx->slotId;
    const uint16_t appId = uint16_t(app->appId);
    const char *name = t.name.c_str();
    const uint32_t offset = RangeOffset(t), len = FileRangeLength(t);
    if (known)
        return Type2CmdWriteFileInPieces(slot, appId, name, offset, RangeBytes(t), len, piece);
    // A file deleted since, or made again smaller, no longer holds the range.
    TargetState now;
    const KvResult rc = FileStateNow(ctx, app, t.name, &now);
    if (rc != 0 || !FileRangeFits(t, now))
        return rc;
    return Type2CmdWriteFileInPieces(slot, appId, name, offset, RangeBytes(t), len, piece);
}

KvResult FileRangeWrite(Type2DrvContext *ctx, const Type2AppRecord *app, const Type2FileHandle &file,
                        const uint8_t *data, uint32_t offset, uint32_t len, bool *inPlace)
{
    std::vector<WholeTarget> targets;
    targets.push_back(FileRangeTarget(file.name, offset, data, len));
    const KvResult rc = MakeWholeChange(ctx, app, targets);
    *inPlace = CardSw(rc) == kNoRoom || rc == KV_T2_ERR_TABLE_FULL;
    return rc;
}

} // namespace type2
} // namespace kv
