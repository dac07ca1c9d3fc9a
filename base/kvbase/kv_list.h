/* Linked list and growable byte array. */
#ifndef KVBASE_KV_LIST_H
#define KVBASE_KV_LIST_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the element the list stores (NULL: failure). */
typedef void *(*KvListDupFn)(const void *pvElem);
/* Called when a stored element leaves the list. */
typedef void (*KvListFreeFn)(void *pvElem);
/* 0 when the stored element equals the key. */
typedef int32_t (*KvListCmpFn)(const void *pvStored, const void *pvKey);
/* Visitor of KvListTravel; a non-zero result stops the walk. */
typedef int32_t (*KvListVisitFn)(void *pvElem, void *pvUser);

typedef struct BlkListNodeTag {
    void *pvElem;
    struct BlkListNodeTag *pNext;
} BlkListNodeTag;

typedef struct BlkListTag {
    uint32_t u4Count;
    BlkListNodeTag *pHead;
    KvListDupFn fnDuplicate;
    KvListFreeFn fnRelease;
    KvListCmpFn fnCompare;
} BlkListTag;

KvResult KvListInit(BlkListTag **ppList, KvListDupFn fnDuplicate, KvListFreeFn fnRelease,
                    KvListCmpFn fnCompare);
KvResult KvListSetFunNew(BlkListTag *pList, KvListDupFn fnDuplicate);
KvResult KvListSetFunFree(BlkListTag *pList, KvListFreeFn fnRelease);
KvResult KvListSetFunCompare(BlkListTag *pList, KvListCmpFn fnCompare);
KvResult KvListAdd(BlkListTag *pList, void *pvElem);
KvResult KvListAddTail(BlkListTag *pList, void *pvElem);
KvResult KvListAddAscend(BlkListTag *pList, void *pvElem);
KvResult KvListFind(BlkListTag *pList, const void *pvKey, void **ppvFound);
KvResult KvListGetNext(BlkListTag *pList, const void *pvCurrent, void **ppvNext);
KvResult KvListTravel(BlkListTag *pList, KvListVisitFn fnVisit, void *pvUser);
KvResult KvListUpdate(BlkListTag *pList, void *pvElem);
KvResult KvListMerge(BlkListTag *pSource, BlkListTag *pTarget);
KvResult KvListDelete(BlkListTag *pList, const void *pvKey);
KvResult KvListDeleteAll(BlkListTag *pList, const void *pvKey, KvListCmpFn fnCompare);
KvResult KvListRelease(BlkListTag *pList);
/* Random 24-bit id, never 0 or 0xFFFFFF, unused by any element (whose
   first 32-bit word holds its id in the low 24 bits). */
KvResult KvListGenNewId(BlkListTag *pList, uint32_t *pu4Id);

/* Growable byte array; data[size] and data[size + 1] are always 0. */
typedef struct BlkArrayTag {
    uint8_t *pu1Data;
    uint32_t u4Capacity;
    uint32_t u4Size;
    uint32_t u4Step;
    uint32_t u4Count;
} BlkArrayTag;

KvResult KvArrayInit(BlkArrayTag **ppArray);
KvResult KvArrayAssureInit(BlkArrayTag **ppArray);
KvResult KvArrayAppend(BlkArrayTag *pArray, const void *pvData, uint32_t u4Len);
uint8_t *KvArrayGetData(BlkArrayTag *pArray);
uint32_t KvArrayGetSize(const BlkArrayTag *pArray);
uint32_t KvArrayGetCount(const BlkArrayTag *pArray);
KvResult KvArrayRemoveData(BlkArrayTag *pArray, uint32_t u4Offset, uint32_t u4Len);
KvResult KvArrayRemoveElement(BlkArrayTag *pArray, const void *pvAt, uint32_t u4Len);
KvResult KvArrayRemoveHead(BlkArrayTag *pArray, void *pvOut, uint32_t u4Len);
KvResult KvArrayClear(BlkArrayTag *pArray);
KvResult KvArrayRelease(BlkArrayTag *pArray);
KvResult KvArrayReleaseEx(BlkArrayTag **ppArray);

#ifdef __cplusplus
}
#endif

#endif
