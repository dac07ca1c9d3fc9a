// Blocks of the type-1 volume that belong to no file any more, taken back by
// the next change: blocks marked in use that no file's chain reaches (a
// delete stopped after its zeros), object files whose maker ended before it
// wrote their content, and container keys' objects, written, that no
// container record counts (a cut between the file and the record left
// them): one still to be written is judged by its maker. An object file
// still to be written carries the unfinished sign in its entry, a byte only
// this code writes, and its maker's note (process-id namespace, process id
// and start stamp, as /proc names the maker: the /proc mount in place of
// the namespace when /proc is another namespace's) where the content
// goes; the content's last write clears the sign. A maker that is alive, or
// whose ids this process cannot look up, is never taken for ended. A note
// that says its maker writes the content within the hold that made the file
// names a file given up once that hold has ended: so it is whenever this
// hold has claimed the token, whoever and wherever the maker is. Until it is
// written, an object file is listed and found by its maker alone.
//
// A note is read only behind the sign: whatever a file holds where its
// content goes is content. (Earlier versions wrote the note without the
// sign; an object they left unwritten is an object of the note's bytes.)
#include "fat_volume_internal.h"
#include "runtime/ipc_name.h"

#include <stddef.h>
#include <unistd.h>

using namespace t1vol;

namespace {

const KvResult kDeviceGone = KV_T1_SW(0x6FF2);
const uint8_t kNoteMark[2] = {'K', 'n'};
const uint8_t kWithinHold = 'H';
// This process as its note names it: the note keeps the low 32 bits of
// the process-id namespace, or of the /proc mount (kv::kProcMountTag).
struct Self {
    uint32_t space, pid, stamp;
};
Self Own()
{
    const kv::ProcIdentity self = kv::CurrentProcIdentity();
    return {uint32_t(self.pidSpace), self.pid, self.stamp};
}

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
    if (e.u1State != kUnfinished || e.u1NameLen != 0 || KV_T1_ENTRY_SIZE + kNoteLen > c->blkGeom.u4BlockSize)
        return false;
    const uint8_t *p = Image(c, k) + KV_T1_ENTRY_SIZE;
    *note = {Get32(p + 2), Get32(p + 6), Get32(p + 10), p[14] == kWithinHold};
    return true;
}

bool Mine(const Note &n)
{
    const Self own = Own();
    return n.space == own.space && n.pid == own.pid && n.stamp == own.stamp;
}

// Whether the maker of a note that is not this process's has ended. A
// maker of this process's namespace, or one named by the /proc this process
// sees (mounted for another namespace), is judged through /proc by its id
// and stamp. A note of
// this process's namespace read under another namespace's /proc is an
// earlier version's (it named a program of a namespace of its own process
// 1, with the stamp of /proc's process 1): only the id tells, which this
// process holds now. Any other maker (of another namespace or /proc, or of
// none) is not judged: its ids mean nothing here.
bool MakerEnded(const Note &n)
{
    const Self own = Own();
    if (n.pid == 0 || n.pid > 0x7FFFFFFFu || n.space == 0 || n.stamp == 0 || own.space == 0)
        return false;
    if (n.space == own.space || n.space == uint32_t(kv::CurrentProcMount()))
        return kv::ProcessStamp(int32_t(n.pid)) != n.stamp;
    const uint32_t pid = uint32_t(getpid());
    return own.pid != pid && n.space == uint32_t(kv::CurrentPidSpace()) && n.pid == pid;
}

uint32_t GivenUpKey(uint16_t id, uint32_t area) { return area << 16 | id; }

bool GivenUp(const BlkZuzEvaroCtxTag *c, uint32_t k, const BlkFatFileEntryTag &e)
{
    const uint32_t key = GivenUpKey(e.u2Id, AreaOf(c, k));
    for (uint32_t i = 0; i < c->u4GivenUp; ++i)
        if (c->au4GivenUp[i] == key)
            return true;
    return false;
}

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
    if (Mine(n))
        return GivenUp(c, k, e);
    if (n.withinHold && DevSlotHoldClaimed(c->u4SlotId))
        return true;
    return MakerEnded(n);
}

// Whether the file at first block k is a container key's object that no
// container record counts, and not one this process made in this hold (its
// write has yet to come). One still to be written is its maker's to write
// (Abandoned judges it): its record counts it only afterwards. Judged only
// when the table can be read.
bool Uncounted(BlkZuzEvaroCtxTag *c, uint32_t k, const BlkFatFileEntryTag &e)
{
    bool counted = true;
    Note n;
    return AreaOf(c, k) == 1 && !(c->u8KeyFilesMade & KeyFileBit(e.u2Id)) && !ReadNote(c, k, e, &n) &&
           Type1KeyObjectCounted(c, e.u2Id, &counted) == 0 && !counted;
}

// Whether the loaded first block k is a file this process may see.
bool Seen(BlkZuzEvaroCtxTag *c, uint32_t k)
{
    BlkFatFileEntryTag e;
    Note n;
    if (!ReadEntry(c, k, &e))
        return true;
    return !ReadNote(c, k, e, &n) || (Mine(n) && !GivenUp(c, k, e));
}

} // namespace

namespace t1vol {

void PutMakerNote(uint8_t *firstBlock, bool withinHold)
{
    firstBlock[offsetof(BlkFatFileEntryTag, u1State)] = kUnfinished;
    uint8_t *p = firstBlock + KV_T1_ENTRY_SIZE;
    memcpy(p, kNoteMark, sizeof(kNoteMark));
    const Self own = Own();
    Put32(p + 2, own.space);
    Put32(p + 6, own.pid);
    Put32(p + 10, own.stamp);
    p[14] = withinHold ? kWithinHold : 0;
}

bool UnwrittenByMe(BlkZuzEvaroCtxTag *c, uint32_t k)
{
    BlkFatFileEntryTag e;
    Note n;
    return Bit(Loaded(c), k) && ReadEntry(c, k, &e) && ReadNote(c, k, e, &n) && Mine(n);
}

bool MadeWithinHold(BlkZuzEvaroCtxTag *c, uint32_t k)
{
    BlkFatFileEntryTag e;
    Note n;
    return ReadEntry(c, k, &e) && ReadNote(c, k, e, &n) && n.withinHold;
}

KvResult SeenNow(BlkZuzEvaroCtxTag *c, uint32_t k, bool *seen)
{
    KvResult rc = LoadBlock(c, k);
    if (rc == 0 && !(*seen = Seen(c, k))) {
        SetBit(Loaded(c), k, false);
        if ((rc = LoadBlock(c, k)) == 0)
            *seen = Seen(c, k);
    }
    return rc;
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
        bool stray = false, read = false;
        BlkFatFileEntryTag e;
        for (int pass = 0; pass < 2 && (pass == 0 || stray); ++pass) {
            if (pass == 1)
                SetBit(Loaded(c), k, false);
            const KvResult rc = LoadBlock(c, k);
            if (rc == kDeviceGone)
                return rc;
            // A first block that cannot be read (a private one before the
            // user PIN) counts as a file's.
            read = rc == 0 && ReadEntry(c, k, &e);
            stray = rc == 0 && (!read || e.u1Mark != 0x5A || e.u4FirstBlock != k || Abandoned(c, k, e));
        }
        // The id needs no second read: another file at k would have turned
        // its table entry, and the tables are fresh.
        if (stray || (read && Uncounted(c, k, e)))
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

KvResult FatVolCurrentSeen(BlkZuzEvaroCtxTag *ctx)
{
    const uint32_t current = ZuzEvaroCache(ctx)->u4CurrentFile;
    if (current == 0 || current > Blocks(ctx))
        return KV_ERR_T1_NO_CURRENT;
    bool seen = false;
    const KvResult rc = SeenNow(ctx, current - 1, &seen);
    return rc != 0 ? rc : seen ? 0 : KV_ERR_T1_NOT_FOUND;
}

KvResult FatVolEnumObjects(BlkZuzEvaroCtxTag *ctx, uint32_t area, uint32_t *ids, uint32_t *count)
{
    if (!count || (!ids && *count))
        return KV_ERR_PARAM;
    FatWipedBuffer space(KV_T1_LIST_LIMIT * sizeof(BlkT1VolItemTag));
    if (!space.data())
        return KV_ERR_NO_MEMORY;
    auto *items = reinterpret_cast<BlkT1VolItemTag *>(space.data());
    uint32_t n = KV_T1_LIST_LIMIT, kept = 0;
    KvResult rc = FatVolEnumItems(ctx, area, 1, items, &n);
    for (uint32_t i = 0; rc == 0 && i < n; ++i) {
        // A block that cannot be read again is left out, as the listing
        // leaves out one it cannot read.
        bool seen = false;
        if ((rc = SeenNow(ctx, items[i].u4Block, &seen)) == kDeviceGone)
            return rc;
        if (rc != 0 || !seen) {
            rc = 0;
            continue;
        }
        if (kept < *count)
            ids[kept] = items[i].u2Id;
        ++kept;
    }
    if (rc != 0)
        return rc;
    rc = kept > *count ? KV_ERR_BUFFER_TOO_SMALL : 0;
    *count = kept;
    return rc;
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
