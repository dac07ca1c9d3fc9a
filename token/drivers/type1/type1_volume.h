// The type-1 volume kept in three card files, the per-token shared cache that
// holds its image, the driver context of a slot and the operations on both.
// Included by kvtype1.h.
#pragma once

#include "kvbase.h"
#include "kvslot.h"

#include <stddef.h>
#include <stdint.h>

// The cache and the volume are little-endian byte images shared with other
// processes and product versions; this code maps them onto host structures.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the shared volume image is little-endian");

// Status codes of the volume.
#define KV_ERR_T1_NOT_MOUNTED 0xE0603100u
#define KV_ERR_T1_NO_CURRENT 0xE0603101u
#define KV_ERR_T1_OUTSIDE 0xE0603102u
#define KV_ERR_T1_CHAIN 0xE0603103u
#define KV_ERR_T1_CERT 0xE0603106u
#define KV_ERR_T1_NO_ID 0xE0603108u
#define KV_ERR_T1_EXISTS 0xE0603109u
#define KV_ERR_T1_NOT_FOUND 0xE060310Au
#define KV_ERR_T1_FULL 0xE060310Bu
#define KV_ERR_T1_BAD_APP 0xE0603005u
#define KV_ERR_T1_CACHE_SMALL 0xE0600013u

// Card files of the volume.
#define KV_T1_AREA2_FILE 0x1000u
#define KV_T1_CERT_FILE 0x5555u

#define KV_T1_PROP_CONTEXT 257u
#define KV_T1_TOKEN_TYPE 1u

// ---- Card layout ---------------------------------------------------------------
#define KV_T1_HEADER_SIZE 225u
#define KV_T1_CERT_DATES_AT 225u
#define KV_T1_KEY_SLOTS_AT 353u
#define KV_T1_BITMAP_AT 481u
#define KV_T1_MAGIC 0x55AAu
#define KV_T1_LAST_BLOCK 0x3FFFu
#define KV_T1_FIRST_BIT 0x8000u
#define KV_T1_ENTRY_SIZE 17u
#define KV_T1_MAX_NAME 239u
#define KV_T1_MAX_BLOCKS 1200u
#define KV_T1_MAX_BITMAP 255u // the header's bitmap length is a byte
#define KV_T1_LIST_LIMIT 512u
#define KV_T1_PUBKEY_RECORD 2828u

#pragma pack(push, 1)
struct BlkFatCertTableTag {
    uint8_t u1Slots;
    uint8_t u1Units;
    uint16_t u2UnitSize;
    uint32_t u4UnitsInUse;
    struct {
        uint32_t u4Units;
        uint32_t u4Length;
    } slot[8];
};
static_assert(sizeof(BlkFatCertTableTag) == 72, "certificate table size");

struct BlkFatVolHeaderTag {
    uint8_t au1Head[57];
    uint8_t u1KeySlots;
    uint8_t u1BitmapLen;
    uint16_t u2TableLen;
    uint32_t u4Area1Size;
    uint32_t u4Area2Size;
    uint16_t u2BlockSize;
    uint8_t au1Middle[60];
    // The volume's marks (fat_volume_kept.cpp): where the next id or record
    // of each kind is looked for, and the stamp every change draws anew.
    uint8_t au1Cursors[12];
    uint8_t au1Stamp[8];
    uint16_t u2Magic;
    BlkFatCertTableTag blkCerts;
};
static_assert(sizeof(BlkFatVolHeaderTag) == KV_T1_HEADER_SIZE, "volume header size");
static_assert(offsetof(BlkFatVolHeaderTag, u1KeySlots) == 57, "header layout");
static_assert(offsetof(BlkFatVolHeaderTag, u2BlockSize) == 69, "header layout");
static_assert(offsetof(BlkFatVolHeaderTag, au1Cursors) == 131, "header layout");
static_assert(offsetof(BlkFatVolHeaderTag, au1Stamp) == 143, "header layout");
static_assert(offsetof(BlkFatVolHeaderTag, u2Magic) == 151, "header layout");
static_assert(offsetof(BlkFatVolHeaderTag, blkCerts) == 153, "header layout");

struct BlkFatFileEntryTag {
    uint32_t u4Area;
    uint32_t u4Size;
    uint16_t u2Id;
    uint32_t u4FirstBlock;
    uint8_t u1Mark; // 0x5A
    uint8_t u1NameLen;
    // 0; the unfinished sign while an object file's content is still to be
    // written (fat_volume_stray.cpp).
    uint8_t u1State;
};
static_assert(sizeof(BlkFatFileEntryTag) == KV_T1_ENTRY_SIZE, "file entry size");

// The head of the shared cache: offsets cross processes and product versions.
struct BlkZuzEvaroCacheTag {
    uint32_t u4Size;
    uint32_t u4TokenType;
    uint32_t u4Flags;
    uint32_t u4SlotId;
    uint64_t u8Stamp;
    uint64_t u8Process;
    uint16_t au2CardStarts[4]; // the last start of each single card state (type1_card_states.h)
    uint32_t u4Count10;
    uint32_t u4Count08;
    uint32_t u4Count20;
    uint32_t u4Count200;
    uint32_t u4Count400;
    uint32_t u4CountTotal;
    uint32_t au4PinInfo[3];
    uint8_t au1PinCache[72];
    uint32_t u4HeaderAt;
    uint32_t u4BitmapAt;
    uint32_t u4BackupAt;
    uint32_t u4TableAt;
    uint32_t u4Area1At;
    uint32_t u4Area2At;
    uint32_t u4CertsAt;
    uint32_t u4PubKeysAt;
    uint32_t u4Blocks1;
    uint32_t u4Blocks2;
    uint32_t u4CurrentFile; // first block + 1; 0 = none
    uint16_t u2SelectedEf;
    uint32_t u4ValidFlags;
    uint32_t u4CertsPresent;
    uint8_t au1TokenRecord[56];
    uint8_t au1Containers[8 * 112];
    uint8_t au1Loaded[KV_T1_MAX_BLOCKS / 8];
};
#pragma pack(pop)
#define KV_T1_CACHE_HEAD 1304u
#define KV_T1_CACHE_HEADER_AT 1304u
#define KV_T1_CACHE_DATES_AT 1529u
#define KV_T1_CACHE_KEY_SLOTS_AT 1657u
#define KV_T1_CACHE_TABLES_AT 1785u
static_assert(sizeof(BlkZuzEvaroCacheTag) == KV_T1_CACHE_HEAD, "cache head size");
static_assert(offsetof(BlkZuzEvaroCacheTag, u8Stamp) == 16, "cache layout");
static_assert(offsetof(BlkZuzEvaroCacheTag, au2CardStarts) == 32, "cache layout");
static_assert(offsetof(BlkZuzEvaroCacheTag, u4Count10) == 40, "cache layout");
static_assert(offsetof(BlkZuzEvaroCacheTag, u4CountTotal) == 60, "cache layout");
static_assert(offsetof(BlkZuzEvaroCacheTag, au4PinInfo) == 64, "cache layout");
static_assert(offsetof(BlkZuzEvaroCacheTag, au1PinCache) == 76, "cache layout");
static_assert(offsetof(BlkZuzEvaroCacheTag, u4HeaderAt) == 148, "cache layout");
static_assert(offsetof(BlkZuzEvaroCacheTag, u4PubKeysAt) == 176, "cache layout");
static_assert(offsetof(BlkZuzEvaroCacheTag, u4Blocks1) == 180, "cache layout");
static_assert(offsetof(BlkZuzEvaroCacheTag, u4CurrentFile) == 188, "cache layout");
static_assert(offsetof(BlkZuzEvaroCacheTag, u2SelectedEf) == 192, "cache layout");
static_assert(offsetof(BlkZuzEvaroCacheTag, u4ValidFlags) == 194, "cache layout");
static_assert(offsetof(BlkZuzEvaroCacheTag, u4CertsPresent) == 198, "cache layout");
static_assert(offsetof(BlkZuzEvaroCacheTag, au1TokenRecord) == 202, "cache layout");
static_assert(offsetof(BlkZuzEvaroCacheTag, au1Containers) == 258, "cache layout");
static_assert(offsetof(BlkZuzEvaroCacheTag, au1Loaded) == 1154, "cache layout");

#define KV_T1_CACHE_MOUNTED 0x1u
#define KV_T1_CACHE_KIND4 0x2u

// Cache-valid bits (word at 194): a copy loaded lazily by the first operation
// that needs it; an operation that rewrites the original clears its bit so the
// next reader in any process loads it again.
#define KV_T1_VALID_TOKEN_RECORD 0x1u
#define KV_T1_VALID_CONTAINERS 0x2u
#define KV_T1_VALID_PIN_INFO 0x4u
// The bitmap, its backup and the block table in the image equal the card's:
// set by the mount, cleared while a file create or delete writes them.
#define KV_T1_VALID_TABLES 0x8u
#define KV_T1_VALID_PUBKEY(n) (0x10000u << (n)) // key slot n, 0-15

// The checked shape of a volume, taken from a header.
struct BlkT1VolGeomTag {
    uint32_t u4BlockSize;
    uint32_t u4Blocks1;
    uint32_t u4Blocks2;
    uint32_t u4BitmapLen;
    uint32_t u4TableLen;
    uint32_t u4Area1Size;
    uint32_t u4Area2Size;
    uint32_t u4KeySlots;
    uint32_t u4Units;
    uint32_t u4UnitSize;
};

// ---- Driver context (slot property 257) -------------------------------------------
struct BlkZuzEvaroCtxTag {
    uint32_t u4Reserved;
    uint32_t u4SlotId;
    uint32_t u4CustomerCode;
    BlkShareMemTag *pCacheHandle;
    uint32_t au4Counters[6]; // as the cache's words at 40-63
    uint32_t au4DevWords[7];
    uint16_t u2Attr0201;
    uint8_t au1Ident[32];
    uint32_t u4IdentLen;
    uint8_t au1Serial[64];
    uint32_t u4SerialLen;
    uint32_t u4CapFlag;
    uint8_t au1PinCache[72];
    uint32_t u4DevParam9;
    uint32_t u4DevByte;
    uint8_t *pu1Cache;
    uint32_t u4CacheMapped; // bytes mapped at pu1Cache
    // Views into the cache; NULL while the volume is not mounted.
    uint8_t *pu1Header;
    uint8_t *pu1CertDates;
    uint8_t *pu1KeySlots;
    uint8_t *pu1Bitmap;
    uint8_t *pu1Backup;
    uint8_t *pu1Table;
    uint8_t *pu1Area1;
    uint8_t *pu1Area2;
    uint8_t *pu1Certs;
    uint8_t *pu1PubKeys;
    BlkT1VolGeomTag blkGeom; // the shape the views were derived from
    uint8_t au1EncStates[16][176];
    uint8_t au1DecStates[16][100];
    uint8_t au1SessionKeys[16][304];
    // The on-card hash this process started last: the caller's hash word and
    // its start number (type1_card_states.h).
    uint32_t u4HashWord;
    uint16_t u2HashStart;
    // Start numbers while the token has no shared cache.
    uint16_t au2LocalStarts[4];
    // Areas (bit 0 area 1, bit 1 area 2) whose bitmap and table this process
    // read from the card since it took the slot: another program may change
    // the card between two holds, so a change trusts only these. Reading
    // area 1 reads the header's tables and marks too; KV_T1_READ_CONTAINERS
    // marks the container table read, KV_T1_STAMPED the stamp drawn anew,
    // KV_T1_LABEL_AHEAD a label written ahead of this hold's format.
    uint32_t u4AreasReadInHold;
    // Object files this process made and then gave up (area << 16 | id)
    // while their delete may not have reached the card.
    uint32_t au4GivenUp[16];
    uint32_t u4GivenUp;
    // The header's marks as the card held them at the last read or write of
    // this hold: the cursors a change moved are written with the stamp.
    uint8_t au1MarksRead[20];
    // The bitmap and its backup (bitmap length bytes each, as on the card)
    // as this hold read them with area 1's tables, which reads both whole,
    // and wrote them since: a bitmap write takes the bits of an area whose
    // tables this hold did not read from here, never from the image.
    uint8_t au1BitmapsRead[2 * KV_T1_MAX_BITMAP];
    // Container keys' object files this process made in this hold (bit
    // (kind - 5) x 16 + (key spec - 1) x 8 + container index): their records
    // count them only once they are written, so no change of the hold takes
    // them back as uncounted.
    uint64_t u8KeyFilesMade;
};
#define KV_T1_READ_CONTAINERS 0x100u
#define KV_T1_STAMPED 0x200u
#define KV_T1_LABEL_AHEAD 0x400u

inline BlkZuzEvaroCacheTag *ZuzEvaroCache(BlkZuzEvaroCtxTag *ctx)
{
    return reinterpret_cast<BlkZuzEvaroCacheTag *>(ctx->pu1Cache);
}

inline bool Type1CacheValid(BlkZuzEvaroCtxTag *ctx, uint32_t bits)
{
    return (ZuzEvaroCache(ctx)->u4ValidFlags & bits) == bits;
}
inline void Type1CacheMarkValid(BlkZuzEvaroCtxTag *ctx, uint32_t bits, bool valid)
{
    BlkZuzEvaroCacheTag *c = ZuzEvaroCache(ctx);
    c->u4ValidFlags = valid ? c->u4ValidFlags | bits : c->u4ValidFlags & ~bits;
}

// ---- Geometry and the cache image -------------------------------------------------
// Checks a header read from the card (magic and every field that sizes a loop
// or a copy); false means the token carries no usable volume.
bool FatVolGeometry(const uint8_t header[KV_T1_HEADER_SIZE], BlkT1VolGeomTag *geom);
// Fills the offsets at 148-176 and the block counts of a cache head.
void FatVolFillOffsets(const BlkT1VolGeomTag *geom, BlkZuzEvaroCacheTag *head);
// Bytes the cache needs for this header (devWord2 sizes the cache of a token
// without a volume).
uint32_t FatVolCacheSize(const uint8_t header[KV_T1_HEADER_SIZE], uint32_t devWord2);
// Whether a mapped cache's head agrees with its own header image and fits.
bool FatVolCacheConsistent(const uint8_t *cache, uint32_t mapped);

// ---- Volume operations --------------------------------------------------------------
KvResult FatVolReadHeader(uint32_t slot, uint8_t header[KV_T1_HEADER_SIZE], uint8_t head[KV_T1_CACHE_HEAD]);
KvResult FatVolLoadTables(uint32_t slot, BlkZuzEvaroCtxTag *ctx, const uint8_t *header, const uint8_t *head);
KvResult FatVolRebaseViews(uint32_t slot);
// Reads the bitmap, its backup and the block table from the card into the
// image and marks them valid.
KvResult FatVolReloadTables(BlkZuzEvaroCtxTag *ctx);
// Reads the header again and rebuilds the cache head and tables in the kept
// cache (stamp, process and counters survive); KV_ERR_T1_CACHE_SMALL when the
// volume needs more than the mapping, and the volume then stays unmounted.
KvResult FatVolRebuild(BlkZuzEvaroCtxTag *ctx);
// Derives the context's views from the cache (no card access).
KvResult FatVolDeriveViews(BlkZuzEvaroCtxTag *ctx);
// Selects the card file unless this holder of the slot selected it last.
KvResult FatVolSelectEf(BlkZuzEvaroCtxTag *ctx, uint16_t fileId);
// Forgets the selection (a raw command, a reopen or another program while
// the slot was not held may have changed it).
void FatVolForgetSelection(BlkZuzEvaroCtxTag *ctx);
// At the start of a hold of the slot: forgets the selection, which tables
// were read from the card, the key object files made and a removal the last
// hold answered.
void FatVolHoldStarts(BlkZuzEvaroCtxTag *ctx);

const BlkFatFileEntryTag *FatVolFindInArea(BlkZuzEvaroCtxTag *ctx, uint16_t id, uint32_t area,
                                           const char *name);
// The file of that id (or name) in the areas of the mask, made current: 0,
// KV_ERR_T1_NOT_FOUND when every file looked at was read and none is it,
// else the failure of a table or first block the card did not give.
KvResult FatVolFind(BlkZuzEvaroCtxTag *ctx, uint16_t id, const char *name, uint32_t areaMask,
                    const BlkFatFileEntryTag **entry);
// Whether a file of the area has the name, looked for in every file: 0 when
// one has, KV_ERR_T1_NOT_FOUND when every file was read and none has, else
// the answer of a file that could not be read (a private one before the user
// PIN was verified), whose name may be the one.
KvResult FatVolFindNameStrict(BlkZuzEvaroCtxTag *ctx, const char *name, uint32_t area);
KvResult FatVolCreate(BlkZuzEvaroCtxTag *ctx, uint16_t id, uint32_t size, uint32_t area, const char *name);
// As FatVolCreate, for an object file whose content the caller writes
// next (FatVolFill): until then its entry carries the unfinished sign and
// its first block names this process as its maker; only its maker lists or
// finds it, and a later change takes the file back once its maker has
// ended, or, withinHold (the caller writes it before it lets go of the
// slot), once the hold that made it has ended.
KvResult FatVolCreateObject(BlkZuzEvaroCtxTag *ctx, uint16_t id, uint32_t size, uint32_t area,
                            bool withinHold);
KvResult FatVolDelete(BlkZuzEvaroCtxTag *ctx, uint16_t id, uint32_t area);
// Whether the current file is an object file this process made and has not
// written yet.
bool FatVolCurrentUnwritten(BlkZuzEvaroCtxTag *ctx);
// 0 when the current file is one this process may see; KV_ERR_T1_NOT_FOUND
// for an object file still being made by another process, or one this
// process made and gave up (judged from its first block as the card holds
// it), or the failure of that block's read.
KvResult FatVolCurrentSeen(BlkZuzEvaroCtxTag *ctx);
// Writes the whole content (len equal to its size) of the current file; the
// card command that carries its first block's entry goes last and clears the
// unfinished sign, so that a write that stops half way leaves the file
// unfinished, its maker's note in place.
KvResult FatVolFill(BlkZuzEvaroCtxTag *ctx, const uint8_t *data, uint32_t len);
// Replaces the content of file id of the area with data (its size becomes
// len): the new content goes into blocks the card counts free, and one
// write of the bitmap and its backup makes them the file's and frees the
// old ones; the id stays.
KvResult FatVolReplace(BlkZuzEvaroCtxTag *ctx, uint16_t id, uint32_t area, const uint8_t *data, uint32_t len);
// As FatVolReplace; without a file of that id, makes one (without a name)
// holding data the same way: a cut before the bitmap write leaves none.
KvResult FatVolPut(BlkZuzEvaroCtxTag *ctx, uint16_t id, uint32_t area, const uint8_t *data, uint32_t len);
// Notes (givenUp) that this process will not write the object file it made,
// so that its next change takes the file back; or that it wants it again.
void FatVolGiveUp(BlkZuzEvaroCtxTag *ctx, uint16_t id, uint32_t area, bool givenUp);
// Whether the container table counts the key object of file id of area 1
// (a stored length); true for an id that names no key object. A change takes
// back the blocks of a key object no record counts: a write or delete cut
// between its file and its record left it (type1_objects.cpp).
KvResult Type1KeyObjectCounted(BlkZuzEvaroCtxTag *ctx, uint16_t id, bool *counted);
KvResult FatVolRead(BlkZuzEvaroCtxTag *ctx, uint32_t offset, uint32_t len, uint8_t *buffer);
// As FatVolRead, from the card whatever the image holds (into the image
// too): what a change reads before it writes, as another program may have
// written it in place.
KvResult FatVolReadCard(BlkZuzEvaroCtxTag *ctx, uint32_t offset, uint32_t len, uint8_t *buffer);
// Writes the current file in place.
KvResult FatVolWrite(BlkZuzEvaroCtxTag *ctx, uint32_t offset, uint32_t len, const uint8_t *data);
// As FatVolWrite, so that the card holds the file's old content or its new
// whatever moment the write stops at: in place when one card command carries
// it, else as a replace of the file's whole content (FatVolReplace: the id
// and name stay, the blocks change) built from the card's content; in place,
// too, when the area has no room for the copy.
KvResult FatVolWriteWhole(BlkZuzEvaroCtxTag *ctx, uint32_t offset, uint32_t len, const uint8_t *data);

struct BlkT1VolItemTag {
    uint32_t u4Block;
    uint16_t u2Id;
    uint8_t u1NameLen;
    const uint8_t *pu1Name; // in the image, not terminated
};
// items may be NULL; *count: capacity on entry, number of files (at most the
// capacity when items is given) on return.
KvResult FatVolListEntries(BlkZuzEvaroCtxTag *ctx, uint32_t area, BlkT1VolItemTag *items, uint32_t *count);
// *count: capacity on entry, kept ids on return (KV_ERR_BUFFER_TOO_SMALL with
// the number needed when they do not fit).
KvResult FatVolEnumIds(BlkZuzEvaroCtxTag *ctx, uint32_t area, uint32_t kind, uint32_t *ids, uint32_t *count);
KvResult FatVolEnumItems(BlkZuzEvaroCtxTag *ctx, uint32_t area, uint32_t kind, BlkT1VolItemTag *items,
                         uint32_t *count);
// As FatVolEnumIds of kind 1 (object files), without the objects this
// process may not see (FatVolCurrentSeen): the ids an object listing gives.
KvResult FatVolEnumObjects(BlkZuzEvaroCtxTag *ctx, uint32_t area, uint32_t *ids, uint32_t *count);
// The id a file created by name in the area gets: the next free one in
// turn (FatVolTakeInTurn).
KvResult FatVolNextFreeId(BlkZuzEvaroCtxTag *ctx, uint32_t area, uint16_t *id);

// Every write of the volume draws its stamp anew first, once in a hold, so
// that a program keeping an image of the volume, one that shares no memory
// with this one too, drops it at its next read of the tables; and ids and
// container records are given out in turn (fat_volume_kept.cpp). The kinds
// given in turn:
#define KV_T1_TURN_PUBLIC_DATA 0u
#define KV_T1_TURN_PRIVATE_DATA 1u
#define KV_T1_TURN_SECRET_KEYS 2u
#define KV_T1_TURN_NAMED_1 3u
#define KV_T1_TURN_NAMED_2 4u
#define KV_T1_TURN_CONTAINERS 5u
#define KV_T1_TURNS 6u
// Writes header bytes the volume does not interpret (offsets 71-130), after
// the change's stamp as every write of the volume; KV_ERR_PARAM for any
// other range.
KvResult FatVolWriteFreeHeader(BlkZuzEvaroCtxTag *ctx, uint32_t at, const uint8_t *bytes, uint32_t len);
// Of count candidates (used: a bitmap of the taken ones), the first free one
// from the kind's cursor on, around the end, as its offset; the cursor moves
// past it and goes to the card with the change that gives it out. The
// cursor is the card's once area 1's tables were read in the hold.
// KV_ERR_T1_NO_ID when every one is taken.
KvResult FatVolTakeInTurn(BlkZuzEvaroCtxTag *ctx, uint32_t kind, const uint8_t *used, uint32_t count,
                          uint32_t *offset);
// Reads the area's bitmap and table from the card unless this process did
// since it took the slot: before ids or blocks are chosen for a create, as
// another program may have taken some.
KvResult FatVolFreshArea(BlkZuzEvaroCtxTag *ctx, uint32_t area);
// FatVolFreshArea when the calling thread's reads build a change of this
// hold (SlotReadForChange): what the image keeps is then proven current
// before it is served.
KvResult FatVolProvenForChange(BlkZuzEvaroCtxTag *ctx, uint32_t area);
KvResult FatVolFreeSpace(BlkZuzEvaroCtxTag *ctx, uint32_t *free1, uint32_t *free2);
// Equal leading bytes and the length of the differing span.
void FatVolDiffSpan(const uint8_t *a, const uint8_t *b, uint32_t len, uint32_t *first, uint32_t *span);
// Writes the bytes of fresh that differ from the cached copy (a table of the
// header as this hold read it with area 1's tables) to the primary file at
// `at` + their place, then takes fresh as the cached copy; *first and *span
// tell which bytes were written (span 0: none). KV_ERR_PARAM, sending
// nothing, when this hold has not read area 1's tables: fresh was then built
// on a copy another program may have changed.
KvResult FatVolWriteChanged(BlkZuzEvaroCtxTag *ctx, uint8_t *cached, const uint8_t *fresh, uint32_t len,
                            uint32_t at, uint32_t *first, uint32_t *span);
KvResult FatVolWriteBitmap(BlkZuzEvaroCtxTag *ctx, const uint8_t *bitmap);
KvResult FatVolCertRead(BlkZuzEvaroCtxTag *ctx, uint32_t certSlot, uint8_t *buffer, uint32_t len);
// Whether a certificate of len bytes fits the slot's entry of the certificate
// table: checked before a buffer of a length read from the volume is made.
KvResult FatVolCertFits(BlkZuzEvaroCtxTag *ctx, uint32_t certSlot, uint32_t len);
// Writes a certificate into its units, then the caller's certificate table
// (built on the header's as this hold read it: KV_ERR_PARAM, writing nothing,
// when this hold has not read area 1's tables).
KvResult FatVolCertWrite(BlkZuzEvaroCtxTag *ctx, const BlkFatCertTableTag *table, uint32_t certSlot,
                         const uint8_t *data, uint32_t len);

// ---- Driver context, change counters and id rules --------------------------------------
// Creates the slot's context and mounts the volume.
KvResult ZuzEvaroOpen(uint32_t slot);
// Closes the cache view, wipes and frees the slot's context (no-op without one).
void ZuzEvaroRelease(uint32_t slot);
// The context, and the context of a mounted volume (KV_ERR_T1_NOT_MOUNTED).
KvResult Type1GetCtx(uint32_t slot, BlkZuzEvaroCtxTag **ctx);
KvResult Type1GetMountedCtx(uint32_t slot, BlkZuzEvaroCtxTag **ctx);
// Raises the shared change counters of the flags 0x200, 0x08, 0x10, 0x20, 0x400.
void Type1PublishChange(BlkZuzEvaroCtxTag *ctx, uint32_t flags);
// 0 for application ids 0 and 255, else failCode.
KvResult Type1CheckAppId(uint32_t app, KvResult failCode);
// The file-id rule: area (1 or 2) and card id of an application file id, or failCode.
KvResult Type1CheckFileId(const BlkZuzEvaroCtxTag *ctx, uint32_t fileId, KvResult failCode, uint32_t *area,
                          uint16_t *cardId);
// The shared cache's name for a serial: the token's name, "_" and the real user id.
KvResult Type1CacheName(const uint8_t *serial, uint32_t serialLen, char *name, uint32_t nameSize);

// After the card accepted a PIN change or unblock: clears the token record's
// "user PIN to be changed" bit, drops the cached token record and PIN
// information and tells other processes; the result is the record write's.
KvResult Type1PinStateBookkeeping(BlkZuzEvaroCtxTag *ctx);

// ---- Operation table ----------------------------------------------------------------
#define TYPE1_DECLARE(n, name, params, args) KvResult Type1##name params;
KV_DRV_OPERATIONS(TYPE1_DECLARE)
#undef TYPE1_DECLARE
// Entry 2 of the product hook block: fills the 127 places (size and version
// words untouched).
KvResult HookGetType1DrvFunList(BlkDrvFunTag *table);
