// The SKF handle registry: per handle kind a table from handle to a heap copy
// of the record, so that a lookup costs the same however many handles a
// process holds.
#include "skf/skf_registry.h"

#include "skf/skf_frame.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <unordered_map>

namespace {

// Keeps the records behind SKF handles in one hash table per kind, guarded by a single recursive
// mutex. SkfRegisterHandle stores a heap copy under a handle built from the kind and a random
// identifier; lookups, close cascades and the lock-level calls then work on that copy.
// SkfRegistryOpen has to succeed first: gListMutex doubles as the open flag and is tested before
// gTables is touched. Child records carry their parents' handles, so a cascade is a sweep over
// tables, not a walk down a tree.
constexpr uint32_t kIdMask = 0xFFFFFF;
// Draws before the registry gives up finding a free identifier.
constexpr uint32_t kMaxIdDraws = 1000;

struct RecordShape {
    uint32_t size;
    // Records that may carry key material are wiped before they are freed.
    bool wipe;
};

// Indexed by SkfHandleKind, so the rows must keep the order of that enum; a swapped row would copy
// and wipe the wrong number of bytes.
const RecordShape kShapes[kSkfKindCount] = {
    {sizeof(SkfDevRec), false},      {sizeof(SkfAppRec), false}, {sizeof(SkfCntRec), false},
    {sizeof(SkfHashRec), true},      {sizeof(SkfSKeyRec), true}, {sizeof(SkfMacRec), true},
    {sizeof(SkfAgreementRec), true},
};

using Table = std::unordered_map<uint64_t, void *>;

Table *gTables; // kSkfKindCount tables while the registry is open
// A leaf in the library's order of locks (kvslot.h): nothing is waited for
// under it.
BlkMutexTag *gListMutex;
// What a child after fork inherited, kept referenced and never used (the
// stores are kept: a leak checker finds the records through them).
Table *volatile gParentTables;
BlkMutexTag *volatile gParentListMutex;

void FreeRecord(uint32_t kind, void *record)
{
    if (kShapes[kind].wipe)
        KvMemSafeClear(record, kShapes[kind].size);
    free(record);
}

// Early returns release the mutex through the destructor. Guards may nest because the mutex is
// recursive, as when SkfResolveHandle calls SkfFindRecord.
struct ListGuard {
    ListGuard() { SkfListLock(); }
    ~ListGuard() { SkfListUnlock(); }
    ListGuard(const ListGuard &) = delete;
    ListGuard &operator=(const ListGuard &) = delete;
};

// SkfHandleKindOf keeps only bits 24-31, so 0x100000005 would pass as kind 0 if the upper half
// were not tested. The kind test keeps the index into gTables in range.
bool UsableHandle(uint64_t handle)
{
    return handle != 0 && handle >> 32 == 0 && SkfHandleKindOf(handle) < kSkfKindCount;
}

// Indexes gTables unchecked: the caller holds the list mutex and has passed the handle through
// UsableHandle.
void *Find(uint64_t handle)
{
    Table &table = gTables[SkfHandleKindOf(handle)];
    auto it = table.find(handle);
    return it == table.end() ? nullptr : it->second;
}

// Removes every record of a kind whose parent handle field holds parent.
template <typename Rec> void DeleteWhere(uint32_t kind, uint64_t Rec::*field, uint64_t parent)
{
    Table &table = gTables[kind];
    for (auto it = table.begin(); it != table.end();) {
        if (static_cast<const Rec *>(it->second)->*field == parent) {
            // The table holds bare pointers, so the record is freed by hand before its entry goes.
            // erase then returns the next entry, and the sweep goes on from there.
            FreeRecord(kind, it->second);
            it = table.erase(it);
        } else {
            ++it;
        }
    }
}

KvResult DeleteOne(uint64_t handle)
{
    if (!UsableHandle(handle))
        return KV_ERR_NOT_FOUND;
    uint32_t kind = SkfHandleKindOf(handle);
    Table &table = gTables[kind];
    auto it = table.find(handle);
    if (it == table.end())
        return KV_ERR_NOT_FOUND;
    FreeRecord(kind, it->second);
    table.erase(it);
    return 0;
}

} // namespace

KvResult SkfRegistryOpen(void)
{
    if (gListMutex)
        return 0;
    gTables = new (std::nothrow) Table[kSkfKindCount];
    if (!gTables)
        return KV_ERR_NO_MEMORY;
    KvResult rc = KvMutexCreate(nullptr, &gListMutex);
    if (rc) {
        // Cleared so that SkfRegistryClose frees the tables without destroying a mutex that was
        // not created.
        gListMutex = nullptr;
        SkfRegistryClose();
    }
    return rc;
}

// Takes no lock, as it destroys the mutex itself: no other thread may be in the registry. It also
// undoes a half-finished open, where only gTables is set.
void SkfRegistryClose(void)
{
    if (gTables) {
        for (uint32_t kind = 0; kind < kSkfKindCount; kind++)
            for (auto &entry : gTables[kind])
                FreeRecord(kind, entry.second);
        delete[] gTables;
        gTables = nullptr;
    }
    if (gListMutex)
        KvMutexDestroy(gListMutex);
    gListMutex = nullptr;
}

bool SkfRegistryIsOpen(void) { return gListMutex != nullptr; }

void SkfRegistryForgetInChild(void)
{
    if (!gListMutex)
        return;
    // Moved aside, not freed or unlocked: a parent thread that held the mutex at the fork does not
    // exist in the child to release it. With both globals null the child can open a new registry.
    gParentTables = gTables;
    gParentListMutex = gListMutex;
    gTables = nullptr;
    gListMutex = nullptr;
}

void SkfListLock(void)
{
    if (gListMutex)
        KvMutexWait(gListMutex, 0xFFFFFFFFu);
}

void SkfListUnlock(void)
{
    if (gListMutex)
        KvMutexRelease(gListMutex);
}

KvResult SkfRegisterHandle(uint32_t kind, void *record, uint64_t *handle)
{
    if (kind >= kSkfKindCount || !record || !handle)
        return KV_SAR_INVALID_PARAM;
    if (!gListMutex)
        return KV_SAR_NOT_INITIALIZED;
    ListGuard guard;
    Table &table = gTables[kind];
    uint64_t h = 0;
    for (uint32_t draw = 0; h == 0; draw++) {
        // Bounds the search, so a crowded table ends in an error and not in an endless loop under
        // the mutex.
        if (draw == kMaxIdDraws)
            return KV_ERR_NO_FREE_ID;
        uint32_t id = 0;
        KvResult rc = KvGetRand(&id, sizeof(id));
        if (rc)
            return rc;
        // For kind 4 a draw of 0x12ABCDEF is masked to 0xABCDEF and gives the handle 0x04ABCDEF.
        // Identifier 0 is refused because with kind 0 it would make the null handle.
        id &= kIdMask;
        if (id != 0 && id != kIdMask && table.find(uint64_t(id) | uint64_t(kind) << 24) == table.end())
            h = uint64_t(id) | uint64_t(kind) << 24;
    }
    void *copy = malloc(kShapes[kind].size);
    if (!copy)
        return KV_ERR_NO_MEMORY;
    // Each record type starts with its handle, so this sets the field without knowing the type. It
    // must come before the second copy, or the stored record would lack its handle.
    memcpy(record, &h, sizeof(h));
    memcpy(copy, record, kShapes[kind].size);
    table.emplace(h, copy);
    *handle = h;
    return 0;
}

// The pointer survives growth of the table, since the record is a heap block of its own, but not
// deletion of the record. The list mutex is released again on return.
KvResult SkfFindRecord(uint64_t handle, void **record)
{
    if (!UsableHandle(handle) || !gListMutex)
        return KV_SAR_INVALID_HANDLE;
    ListGuard guard;
    void *found = Find(handle);
    if (!found)
        return KV_SAR_INVALID_HANDLE;
    *record = found;
    return 0;
}

KvResult SkfResolveHandle(uint64_t handle, uint32_t *slotId, uint64_t *device)
{
    if (SkfLayerEnded())
        return KV_SAR_NOT_INITIALIZED;
    // Held across the lookup and the field reads, so that no other thread can free the record in
    // between.
    ListGuard guard;
    void *rec = nullptr;
    KvResult rc = SkfFindRecord(handle, &rec);
    if (rc)
        return rc;
    uint64_t dev = handle;
    uint32_t slot = 0;
    switch (SkfHandleKindOf(handle)) {
    case kSkfDevice:
        slot = static_cast<SkfDevRec *>(rec)->slotId;
        break;
    case kSkfApplication:
        dev = static_cast<SkfAppRec *>(rec)->device, slot = static_cast<SkfAppRec *>(rec)->slotId;
        break;
    case kSkfContainer:
        dev = static_cast<SkfCntRec *>(rec)->device, slot = static_cast<SkfCntRec *>(rec)->slotId;
        break;
    case kSkfHash:
        dev = static_cast<SkfHashRec *>(rec)->device, slot = static_cast<SkfHashRec *>(rec)->slotId;
        break;
    case kSkfSessionKey:
        dev = static_cast<SkfSKeyRec *>(rec)->device, slot = static_cast<SkfSKeyRec *>(rec)->slotId;
        break;
    case kSkfMac:
        dev = static_cast<SkfMacRec *>(rec)->device, slot = static_cast<SkfMacRec *>(rec)->slotId;
        break;
    // Only kSkfAgreement gets here: SkfFindRecord has refused kinds from kSkfKindCount up.
    default:
        dev = static_cast<SkfAgreementRec *>(rec)->device, slot = static_cast<SkfAgreementRec *>(rec)->slotId;
        break;
    }
    if (slotId)
        *slotId = slot;
    if (device)
        *device = dev;
    return 0;
}

// A null handle decodes as kind 0, so it passes the first test and comes back from DeleteOne as
// KV_ERR_NOT_FOUND.
KvResult SkfDeleteRecord(uint64_t handle)
{
    if (SkfHandleKindOf(handle) >= kSkfKindCount || !gListMutex)
        return KV_SAR_INVALID_HANDLE;
    ListGuard guard;
    return DeleteOne(handle);
}

// One hold of the mutex covers the cascade, so no other thread sees a device half closed. The
// sweeps run even when d has no device record; the result then is KV_ERR_NOT_FOUND.
KvResult SkfCloseDevRecords(uint64_t d)
{
    if (!gListMutex)
        return KV_SAR_INVALID_HANDLE;
    ListGuard guard;
    DeleteWhere(kSkfAgreement, &SkfAgreementRec::device, d);
    DeleteWhere(kSkfMac, &SkfMacRec::device, d);
    DeleteWhere(kSkfSessionKey, &SkfSKeyRec::device, d);
    DeleteWhere(kSkfHash, &SkfHashRec::device, d);
    DeleteWhere(kSkfContainer, &SkfCntRec::device, d);
    DeleteWhere(kSkfApplication, &SkfAppRec::device, d);
    return SkfHandleKindOf(d) == kSkfDevice ? DeleteOne(d) : KV_ERR_NOT_FOUND;
}

// Hash records have no application field, so they outlive the application and go with their
// device.
KvResult SkfCloseAppRecords(uint64_t a)
{
    if (!gListMutex)
        return KV_SAR_INVALID_HANDLE;
    ListGuard guard;
    DeleteWhere(kSkfAgreement, &SkfAgreementRec::application, a);
    DeleteWhere(kSkfMac, &SkfMacRec::application, a);
    DeleteWhere(kSkfSessionKey, &SkfSKeyRec::application, a);
    DeleteWhere(kSkfContainer, &SkfCntRec::application, a);
    return SkfHandleKindOf(a) == kSkfApplication ? DeleteOne(a) : KV_ERR_NOT_FOUND;
}

KvResult SkfCloseCntRecords(uint64_t c)
{
    if (!gListMutex)
        return KV_SAR_INVALID_HANDLE;
    ListGuard guard;
    DeleteWhere(kSkfAgreement, &SkfAgreementRec::container, c);
    DeleteWhere(kSkfMac, &SkfMacRec::container, c);
    DeleteWhere(kSkfSessionKey, &SkfSKeyRec::container, c);
    return SkfHandleKindOf(c) == kSkfContainer ? DeleteOne(c) : KV_ERR_NOT_FOUND;
}

KvResult SkfDeleteMacsOfKey(uint64_t sessionKey)
{
    if (!gListMutex)
        return KV_SAR_INVALID_HANDLE;
    ListGuard guard;
    DeleteWhere(kSkfMac, &SkfMacRec::sessionKey, sessionKey);
    return 0;
}

// visit must not add or remove records of this kind: the recursive mutex would let it through, and
// the loop's iterator could become invalid.
void SkfForEachRecord(uint32_t kind, void (*visit)(const void *record, void *context), void *context)
{
    if (kind >= kSkfKindCount || !gListMutex || !visit)
        return;
    ListGuard guard;
    for (const auto &entry : gTables[kind])
        visit(entry.second, context);
}

uint32_t SkfRecordCount(uint32_t kind)
{
    if (kind >= kSkfKindCount || !gListMutex)
        return 0;
    ListGuard guard;
    return uint32_t(gTables[kind].size());
}

// Gives handles, not record pointers, so that one closed after the mutex is released is simply not
// found on the next lookup.
std::vector<uint64_t> SkfFindAppsByName(uint32_t slotId, const char *name)
{
    std::vector<uint64_t> found;
    if (!name || !gListMutex)
        return found;
    ListGuard guard;
    for (const auto &entry : gTables[kSkfApplication]) {
        const SkfAppRec *a = static_cast<const SkfAppRec *>(entry.second);
        if (a->slotId == slotId && strcmp(a->name, name) == 0)
            found.push_back(a->handle);
    }
    return found;
}

std::vector<uint64_t> SkfFindCntsBySlotCnt(uint32_t slotCnt)
{
    std::vector<uint64_t> found;
    if (!gListMutex)
        return found;
    ListGuard guard;
    for (const auto &entry : gTables[kSkfContainer]) {
        const SkfCntRec *c = static_cast<const SkfCntRec *>(entry.second);
        if (c->slotCnt == slotCnt)
            found.push_back(c->handle);
    }
    return found;
}

bool SkfNoteDevLock(uint64_t device)
{
    if (!gListMutex)
        return false;
    if (!UsableHandle(device) || SkfHandleKindOf(device) != kSkfDevice)
        return false;
    ListGuard guard;
    // Read under the list mutex, under which the tear-down takes the levels.
    SkfDevRec *dev = SkfLayerEnded() ? nullptr : static_cast<SkfDevRec *>(Find(device));
    if (!dev)
        return false;
    uint64_t self = KvOsGetCurrentTid();
    // Levels noted for another thread were given back through another device
    // handle, or that thread could not hold the slot now.
    if (dev->lockThread != self) {
        dev->lockThread = self;
        dev->lockLevels = 0;
    }
    dev->lockLevels++;
    return true;
}

KvResult SkfNoteDevUnlock(uint64_t device, uint32_t *slotId, bool *held)
{
    if (SkfLayerEnded())
        return KV_SAR_NOT_INITIALIZED;
    if (SkfHandleKindOf(device) != kSkfDevice || !UsableHandle(device) || !gListMutex)
        return KV_SAR_INVALID_HANDLE;
    ListGuard guard;
    SkfDevRec *dev = static_cast<SkfDevRec *>(Find(device));
    if (!dev)
        return KV_SAR_INVALID_HANDLE;
    *slotId = dev->slotId;
    // The level comes from this handle, else from another handle of the token
    // that this thread locked: a later disconnect of that one must not give
    // it back a second time.
    const uint64_t self = KvOsGetCurrentTid();
    auto holds = [&](const SkfDevRec *r) {
        return r->slotId == dev->slotId && r->lockThread == self && r->lockLevels != 0;
    };
    // Say the thread locked twice through handle A and now unlocks through handle B of the same
    // slot: B has no level, the scan finds A, and A goes from 2 to 1. With no match *held is false
    // and no count changes.
    SkfDevRec *from = holds(dev) ? dev : nullptr;
    for (auto it = gTables[kSkfDevice].begin(); !from && it != gTables[kSkfDevice].end(); ++it)
        if (holds(static_cast<SkfDevRec *>(it->second)))
            from = static_cast<SkfDevRec *>(it->second);
    *held = from != nullptr;
    if (from)
        from->lockLevels--;
    return 0;
}

uint32_t SkfTakeDevLockLevels(uint64_t device)
{
    if (!gListMutex || !UsableHandle(device) || SkfHandleKindOf(device) != kSkfDevice)
        return 0;
    ListGuard guard;
    SkfDevRec *dev = static_cast<SkfDevRec *>(Find(device));
    // Levels noted for another thread stay in the record, as they are not the caller's to give
    // back.
    if (!dev || dev->lockThread != KvOsGetCurrentTid())
        return 0;
    uint32_t levels = dev->lockLevels;
    dev->lockLevels = 0;
    return levels;
}

std::vector<uint32_t> SkfTakeThreadLockLevels(void)
{
    std::vector<uint32_t> slots;
    if (!gListMutex)
        return slots;
    ListGuard guard;
    const uint64_t self = KvOsGetCurrentTid();
    for (auto &entry : gTables[kSkfDevice]) {
        SkfDevRec *dev = static_cast<SkfDevRec *>(entry.second);
        if (dev->lockThread != self)
            continue;
        // Appends the slot id once per level: two levels on slot 3 add 3 and 3, no levels add
        // nothing.
        slots.insert(slots.end(), dev->lockLevels, dev->slotId);
        dev->lockLevels = 0;
    }
    return slots;
}

std::vector<SkfHeldLevels> SkfTakeOtherThreadsLockLevels(void)
{
    std::vector<SkfHeldLevels> held;
    if (!gListMutex)
        return held;
    ListGuard guard;
    const uint64_t self = KvOsGetCurrentTid();
    for (auto &entry : gTables[kSkfDevice]) {
        SkfDevRec *dev = static_cast<SkfDevRec *>(entry.second);
        if (dev->lockThread == self || dev->lockLevels == 0)
            continue;
        auto same = [dev](const SkfHeldLevels &h) {
            return h.slotId == dev->slotId && h.thread == dev->lockThread;
        };
        auto it = std::find_if(held.begin(), held.end(), same);
        // Two handles of slot 1 on which the same thread has 2 levels and 1 level end up as one
        // entry with 3.
        if (it == held.end())
            held.push_back({dev->slotId, dev->lockThread, dev->lockLevels});
        else
            it->levels += dev->lockLevels;
        dev->lockLevels = 0;
    }
    return held;
}
