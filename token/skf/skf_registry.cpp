// The SKF handle registry.
#include "skf/skf_registry.h"

#include "skf/skf_frame.h"

#include <stdlib.h>
#include <string.h>

namespace {

BlkListTag *gLists[kSkfKindCount];
BlkMutexTag *gListMutex;

template <typename Rec> void *Duplicate(const void *elem)
{
    void *copy = malloc(sizeof(Rec));
    if (copy)
        memcpy(copy, elem, sizeof(Rec));
    return copy;
}

void Release(void *elem) { free(elem); }

// Records that may carry key material are wiped before they are freed.
template <typename Rec> void ReleaseWiped(void *elem)
{
    KvMemSafeClear(elem, sizeof(Rec));
    free(elem);
}

int32_t SameHandle(const void *stored, const void *key)
{
    return memcmp(stored, key, sizeof(uint64_t)) == 0 ? 0 : 1;
}

struct ListShape {
    KvListDupFn duplicate;
    KvListFreeFn release;
};

const ListShape kShapes[kSkfKindCount] = {
    {Duplicate<SkfDevRec>, Release},
    {Duplicate<SkfAppRec>, Release},
    {Duplicate<SkfCntRec>, Release},
    {Duplicate<SkfHashRec>, ReleaseWiped<SkfHashRec>},
    {Duplicate<SkfSKeyRec>, ReleaseWiped<SkfSKeyRec>},
    {Duplicate<SkfMacRec>, ReleaseWiped<SkfMacRec>},
    {Duplicate<SkfAgreementRec>, ReleaseWiped<SkfAgreementRec>},
};

struct ListGuard {
    ListGuard() { SkfListLock(); }
    ~ListGuard() { SkfListUnlock(); }
    ListGuard(const ListGuard &) = delete;
    ListGuard &operator=(const ListGuard &) = delete;
};

// The parent handle field a cascade matches, per record kind.
template <typename Rec, uint64_t Rec::*Field> int32_t MatchField(const void *stored, const void *key)
{
    uint64_t want;
    memcpy(&want, key, sizeof(want));
    return static_cast<const Rec *>(stored)->*Field == want ? 0 : 1;
}

KvResult DeleteWhere(uint32_t kind, uint64_t parent, KvListCmpFn match)
{
    return KvListDeleteAll(gLists[kind], &parent, match);
}

} // namespace

KvResult SkfRegistryOpen(void)
{
    if (gListMutex)
        return 0;
    for (uint32_t k = 0; k < kSkfKindCount; k++) {
        KvResult rc = KvListInit(&gLists[k], kShapes[k].duplicate, kShapes[k].release, SameHandle);
        if (rc) {
            SkfRegistryClose();
            return rc;
        }
    }
    KvResult rc = KvMutexCreate(nullptr, &gListMutex);
    if (rc) {
        gListMutex = nullptr;
        SkfRegistryClose();
    }
    return rc;
}

void SkfRegistryClose(void)
{
    static const uint32_t kOrder[] = {kSkfDevice,     kSkfApplication, kSkfContainer, kSkfHash,
                                      kSkfSessionKey, kSkfMac,         kSkfAgreement};
    for (uint32_t k : kOrder)
        if (gLists[k]) {
            KvListRelease(gLists[k]);
            gLists[k] = nullptr;
        }
    if (gListMutex)
        KvMutexDestroy(gListMutex);
    gListMutex = nullptr;
}

bool SkfRegistryIsOpen(void) { return gListMutex != nullptr; }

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
        return 0x0A00000Cu; // the layer is not started
    ListGuard guard;
    uint32_t id = 0;
    KvResult rc = KvListGenNewId(gLists[kind], &id);
    if (rc)
        return rc;
    uint64_t h = uint64_t(id) | uint64_t(kind) << 24;
    memcpy(record, &h, sizeof(h));
    rc = KvListAdd(gLists[kind], record);
    if (rc)
        return rc;
    *handle = h;
    return 0;
}

KvResult SkfFindRecord(uint64_t handle, void **record)
{
    uint32_t kind = SkfHandleKindOf(handle);
    if (handle == 0 || handle >> 32 || kind >= kSkfKindCount || !gListMutex)
        return KV_SAR_INVALID_HANDLE;
    ListGuard guard;
    return KvListFind(gLists[kind], &handle, record) ? KV_SAR_INVALID_HANDLE : 0;
}

KvResult SkfResolveHandle(uint64_t handle, uint32_t *slotId, uint64_t *device)
{
    ListGuard guard;
    void *rec = nullptr;
    KvResult rc = SkfFindRecord(handle, &rec);
    if (rc)
        return rc;
    // Every record but the device's keeps its device handle right after its
    // own handle, and its slot id after the parent handles.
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

KvResult SkfDeleteRecord(uint64_t handle)
{
    uint32_t kind = SkfHandleKindOf(handle);
    if (kind >= kSkfKindCount || !gListMutex)
        return KV_SAR_INVALID_HANDLE;
    ListGuard guard;
    return KvListDelete(gLists[kind], &handle);
}

KvResult SkfCloseDevRecords(uint64_t d)
{
    if (!gListMutex)
        return KV_SAR_INVALID_HANDLE;
    ListGuard guard;
    KvResult rc;
    if ((rc = DeleteWhere(kSkfAgreement, d, MatchField<SkfAgreementRec, &SkfAgreementRec::device>)) ||
        (rc = DeleteWhere(kSkfMac, d, MatchField<SkfMacRec, &SkfMacRec::device>)) ||
        (rc = DeleteWhere(kSkfSessionKey, d, MatchField<SkfSKeyRec, &SkfSKeyRec::device>)) ||
        (rc = DeleteWhere(kSkfHash, d, MatchField<SkfHashRec, &SkfHashRec::device>)) ||
        (rc = DeleteWhere(kSkfContainer, d, MatchField<SkfCntRec, &SkfCntRec::device>)) ||
        (rc = DeleteWhere(kSkfApplication, d, MatchField<SkfAppRec, &SkfAppRec::device>)))
        return rc;
    return KvListDelete(gLists[kSkfDevice], &d);
}

KvResult SkfCloseAppRecords(uint64_t a)
{
    if (!gListMutex)
        return KV_SAR_INVALID_HANDLE;
    ListGuard guard;
    KvResult rc;
    if ((rc = DeleteWhere(kSkfAgreement, a, MatchField<SkfAgreementRec, &SkfAgreementRec::application>)) ||
        (rc = DeleteWhere(kSkfMac, a, MatchField<SkfMacRec, &SkfMacRec::application>)) ||
        (rc = DeleteWhere(kSkfSessionKey, a, MatchField<SkfSKeyRec, &SkfSKeyRec::application>)) ||
        (rc = DeleteWhere(kSkfContainer, a, MatchField<SkfCntRec, &SkfCntRec::application>)))
        return rc;
    return KvListDelete(gLists[kSkfApplication], &a);
}

KvResult SkfCloseCntRecords(uint64_t c)
{
    if (!gListMutex)
        return KV_SAR_INVALID_HANDLE;
    ListGuard guard;
    KvResult rc;
    if ((rc = DeleteWhere(kSkfAgreement, c, MatchField<SkfAgreementRec, &SkfAgreementRec::container>)) ||
        (rc = DeleteWhere(kSkfMac, c, MatchField<SkfMacRec, &SkfMacRec::container>)) ||
        (rc = DeleteWhere(kSkfSessionKey, c, MatchField<SkfSKeyRec, &SkfSKeyRec::container>)))
        return rc;
    return KvListDelete(gLists[kSkfContainer], &c);
}

KvResult SkfDeleteMacsOfKey(uint64_t sessionKey)
{
    if (!gListMutex)
        return KV_SAR_INVALID_HANDLE;
    ListGuard guard;
    return DeleteWhere(kSkfMac, sessionKey, MatchField<SkfMacRec, &SkfMacRec::sessionKey>);
}

void SkfForEachRecord(uint32_t kind, void (*visit)(const void *record, void *context), void *context)
{
    if (kind >= kSkfKindCount || !gListMutex || !visit)
        return;
    ListGuard guard;
    for (BlkListNodeTag *n = gLists[kind]->pHead; n; n = n->pNext)
        visit(n->pvElem, context);
}

uint32_t SkfRecordCount(uint32_t kind)
{
    if (kind >= kSkfKindCount || !gListMutex)
        return 0;
    ListGuard guard;
    return gLists[kind]->u4Count;
}

uint64_t SkfFindAppByName(uint32_t slotId, const char *name)
{
    if (!name || !gListMutex)
        return 0;
    ListGuard guard;
    for (BlkListNodeTag *n = gLists[kSkfApplication]->pHead; n; n = n->pNext) {
        const SkfAppRec *a = static_cast<const SkfAppRec *>(n->pvElem);
        if (a->slotId == slotId && strcmp(a->name, name) == 0)
            return a->handle;
    }
    return 0;
}

uint64_t SkfFindCntBySlotCnt(uint32_t slotCnt)
{
    if (!gListMutex)
        return 0;
    ListGuard guard;
    for (BlkListNodeTag *n = gLists[kSkfContainer]->pHead; n; n = n->pNext) {
        const SkfCntRec *c = static_cast<const SkfCntRec *>(n->pvElem);
        if (c->slotCnt == slotCnt)
            return c->handle;
    }
    return 0;
}
