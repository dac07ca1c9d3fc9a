// Blocks of the type-1 volume that belong to no file any more, taken back by
// the next change: blocks marked in use that no file's chain reaches (a
// delete stopped after its zeros), and object files whose maker ended before
// it wrote their content. An object file's first block notes its maker
// (process-id namespace, process id and start stamp) until the content is
// written over the note; a maker that is alive, or that lives in another
// process-id namespace, is never taken for ended. A note that says its maker
// writes the content within the hold that made the file names a file given up
// once that hold has ended: so it is whenever this hold has claimed the
// token, whoever and wherever the maker is.
#include "fat_volume_internal.h"
#include "runtime/ipc_name.h"

#include <unistd.h>

using namespace t1vol;

namespace {

const KvResult kDeviceGone = KV_T1_SW(0x6FF2);
const uint8_t kNoteMark[2] = {'K', 'n'};
const uint8_t kWithinHold = 'H';

// The note keeps the low 32 bits of the process-id namespace.
uint32_t PidSpace() { return uint32_t(kv::CurrentPidSpace()); }

uint32_t Get32(const uint8_t *p) { return Get16(p) | uint32_t(Get16(p + 2)) << 16; }
void Put32(uint8_t *p, uint32_t v)
{
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

struct Note {
    uint32_t space, pid, stamp;
    bool withinHold;
};

// The maker note of the loaded first block k, when it has one.
bool ReadNote(const BlkZuzEvaroCtxTag *c, uint32_t k, const BlkFatFileEntryTag &e, Note *note)
{
    if (e.u1NameLen != 0 || KV_T1_ENTRY_SIZE + kNoteLen > c->blkGeom.u4BlockSize)
        return false;
    const uint8_t *p = Image(c, k) + KV_T1_ENTRY_SIZE;
    if (memcmp(p, kNoteMark, sizeof(kNoteMark)) != 0)
        return false;
    *note = {Get32(p + 2), Get32(p + 6), Get32(p + 10), p[14] == kWithinHold};
    return true;
}

bool Mine(const Note &n)
{
    return n.space == PidSpace() && n.pid == uint32_t(getpid()) && n.stamp == kv::CurrentProcessStamp();
}

uint32_t GivenUpKey(uint16_t id, uint32_t area) { return area << 16 | id; }

// Whether the object file at k will never be written: this process made it
// and gave it up, its maker was to write it within the hold that made it and
// that hold has ended (this hold has claimed the token), or its maker ended.
// The first block was just read from the card in this hold.
bool Abandoned(BlkZuzEvaroCtxTag *c, uint32_t k, const BlkFatFileEntryTag &e)
{
    Note n;
    if (!ReadNote(c, k, e, &n))
        return false;
    // This process's own file may be the one this hold is making.
    if (Mine(n)) {
        const uint32_t key = GivenUpKey(e.u2Id, AreaOf(c, k));
        for (uint32_t i = 0; i < c->u4GivenUp; ++i)
            if (c->au4GivenUp[i] == key)
                return true;
        return false;
    }
    if (n.withinHold && DevSlotHoldClaimed(c->u4SlotId))
        return true;
    const uint32_t space = PidSpace();
    if (space == 0 || n.space != space || n.pid == 0)
        return false;
    return kv::ProcessStamp(int32_t(n.pid)) != n.stamp;
}

} // namespace

namespace t1vol {

void PutMakerNote(uint8_t *firstBlock, bool withinHold)
{
    uint8_t *p = firstBlock + KV_T1_ENTRY_SIZE;
    memcpy(p, kNoteMark, sizeof(kNoteMark));
    Put32(p + 2, PidSpace());
    Put32(p + 6, uint32_t(getpid()));
    Put32(p + 10, kv::CurrentProcessStamp());
    p[14] = withinHold ? kWithinHold : 0;
}

bool UnwrittenByMe(BlkZuzEvaroCtxTag *c, uint32_t k)
{
    BlkFatFileEntryTag e;
    Note n;
    return Bit(Loaded(c), k) && ReadEntry(c, k, &e) && ReadNote(c, k, e, &n) && Mine(n);
}

KvResult DropStrays(BlkZuzEvaroCtxTag *c, uint32_t area, uint8_t *bitmap)
{
    const uint8_t *used = c->pu1Bitmap, *table = c->pu1Table;
    const uint32_t limit = AreaEnd(c, area) - AreaFirst(c, area);
    uint8_t reached[KV_T1_MAX_BLOCKS / 8] = {};
    for (uint32_t k = AreaFirst(c, area); k < AreaEnd(c, area); ++k) {
        if (!(Entry(table, k) & KV_T1_FIRST_BIT) || !Bit(used, k))
            continue;
        // A first block judged to be no file's is read again first: the
        // writes that complete an object change no table, so the image of
        // another process's object may be older than the card's.
        bool stray = false;
        for (int pass = 0; pass < 2 && (pass == 0 || stray); ++pass) {
            if (pass == 1)
                SetBit(Loaded(c), k, false);
            const KvResult rc = LoadBlock(c, k);
            if (rc == kDeviceGone)
                return rc;
            // A first block that cannot be read (a private one before the
            // user PIN) counts as a file's.
            BlkFatFileEntryTag e;
            stray = rc == 0 &&
                    (!ReadEntry(c, k, &e) || e.u1Mark != 0x5A || e.u4FirstBlock != k || Abandoned(c, k, e));
        }
        if (stray)
            continue;
        for (uint32_t b = k, steps = 0, next = 0;; b = next) {
            // Two files in one block, a cycle or a chain that does not end
            // well: the volume is not as this code leaves it, and nothing is
            // judged.
            if (Bit(reached, b) || ++steps > limit)
                return 0;
            SetBit(reached, b, true);
            if (!NextInFile(c, used, table, area, b, &next)) {
                if ((Entry(table, b) & KV_T1_LAST_BLOCK) != KV_T1_LAST_BLOCK)
                    return 0;
                break;
            }
        }
    }
    for (uint32_t k = AreaFirst(c, area); k < AreaEnd(c, area); ++k)
        if (Bit(used, k) && !Bit(reached, k))
            SetBit(bitmap, k, false);
    return 0;
}

} // namespace t1vol

bool FatVolCurrentUnwritten(BlkZuzEvaroCtxTag *ctx)
{
    const uint32_t current = ZuzEvaroCache(ctx)->u4CurrentFile;
    return current != 0 && current <= Blocks(ctx) && UnwrittenByMe(ctx, current - 1);
}

void FatVolGiveUp(BlkZuzEvaroCtxTag *ctx, uint16_t id, uint32_t area, bool givenUp)
{
    const uint32_t key = GivenUpKey(id, area == 1 ? 1 : 2);
    uint32_t &n = ctx->u4GivenUp;
    const uint32_t room = sizeof(ctx->au4GivenUp) / sizeof(ctx->au4GivenUp[0]);
    for (uint32_t i = 0; i < n; ++i) {
        if (ctx->au4GivenUp[i] != key)
            continue;
        memmove(&ctx->au4GivenUp[i], &ctx->au4GivenUp[i + 1], (n - i - 1) * sizeof(uint32_t));
        --n;
        break;
    }
    if (!givenUp)
        return;
    // The oldest goes when the list is full: its file then stays until this
    // process ends.
    if (n == room) {
        memmove(&ctx->au4GivenUp[0], &ctx->au4GivenUp[1], (room - 1) * sizeof(uint32_t));
        --n;
    }
    ctx->au4GivenUp[n++] = key;
}
