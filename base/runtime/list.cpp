// Singly linked list of caller-owned element pointers with optional
// duplicate, release and compare callbacks.
#include <stdlib.h>
#include <string.h>

#include "kvbase.h"

namespace {

// Ids are 24 bits wide; the top byte of an element's first word is not part of the id.
constexpr uint32_t kIdMask = 0x00FFFFFFu;
// Bounds the search in KvListGenNewId to 15,728,640 rejected candidates, so a crowded list cannot
// make it loop forever.
constexpr uint32_t kMaxIdRejects = 0xF00000u;

// Without a callback, elements match by address only. The stored element is passed first and the
// key second, so a callback may treat the two differently.
bool Equal(KvListCmpFn compare, const void *stored, const void *key)
{
    return compare != nullptr ? compare(stored, key) == 0 : stored == key;
}

void ReleaseElement(const BlkListTag *list, void *elem)
{
    if (list->fnRelease != nullptr)
        list->fnRelease(elem);
}

// Makes the element the list will store: the duplicate when a callback is
// set (NULL on failure), else the element itself.
bool MakeStored(const BlkListTag *list, void *elem, void **stored)
{
    // Without a duplicate callback even a null element is stored and counts as success, so code
    // that reads through pvElem must expect null.
    if (list->fnDuplicate == nullptr) {
        *stored = elem;
        return true;
    }
    *stored = list->fnDuplicate(elem);
    return *stored != nullptr;
}

// Allocates a node for the element; on failure a duplicate already made is
// freed with the plain heap free, as the callback contract states.
KvResult MakeNode(const BlkListTag *list, void *elem, BlkListNodeTag **node)
{
    void *stored = nullptr;
    if (!MakeStored(list, elem, &stored))
        return KV_ERR_NO_MEMORY;
    *node = static_cast<BlkListNodeTag *>(calloc(1, sizeof(BlkListNodeTag)));
    if (*node == nullptr) {
        if (list->fnDuplicate != nullptr)
            free(stored);
        return KV_ERR_NO_MEMORY;
    }
    (*node)->pvElem = stored;
    return KV_OK;
}

// Stores the element in a new node placed at *link (the head pointer or a
// node's next pointer).
KvResult InsertAt(BlkListTag *list, BlkListNodeTag **link, void *elem)
{
    BlkListNodeTag *node = nullptr;
    const KvResult rc = MakeNode(list, elem, &node);
    if (rc != KV_OK)
        return rc;
    // Since link is the address of a pointer, the head, the middle and the tail need no separate
    // cases; at the tail *link is null and becomes the new node's pNext.
    node->pNext = *link;
    *link = node;
    ++list->u4Count;
    return KV_OK;
}

// Returns the first match from the head. Passing a null compare forces matching by address even if
// the list has a callback, which KvListGetNext relies on.
BlkListNodeTag *FindNode(const BlkListTag *list, const void *key, KvListCmpFn compare)
{
    for (BlkListNodeTag *n = list->pHead; n != nullptr; n = n->pNext)
        if (Equal(compare, n->pvElem, key))
            return n;
    return nullptr;
}

// prev must be the node directly before node, or null when node is the head. The node is out of
// the chain before the release callback runs, but u4Count drops only afterwards.
void Unlink(BlkListTag *list, BlkListNodeTag *prev, BlkListNodeTag *node)
{
    if (prev == nullptr)
        list->pHead = node->pNext;
    else
        prev->pNext = node->pNext;
    ReleaseElement(list, node->pvElem);
    free(node);
    --list->u4Count;
}

// Reads the first four bytes of each element as its id word, so on a list used with KvListGenNewId
// every non-null element must be at least that long. memcpy avoids any alignment demand. A word of
// 0x05000012 occupies id 0x12.
bool IdInUse(const BlkListTag *list, uint32_t id)
{
    for (const BlkListNodeTag *n = list->pHead; n != nullptr; n = n->pNext) {
        if (n->pvElem == nullptr)
            continue;
        uint32_t word = 0;
        memcpy(&word, n->pvElem, sizeof(word));
        if ((word & kIdMask) == id)
            return true;
    }
    return false;
}

} // namespace

extern "C" {

KvResult KvListInit(BlkListTag **ppList, KvListDupFn fnDuplicate, KvListFreeFn fnRelease,
                    KvListCmpFn fnCompare)
{
    if (ppList == nullptr)
        return KV_ERR_PARAM;
    // Zeroed memory is already a valid empty list: null head and zero count.
    BlkListTag *list = static_cast<BlkListTag *>(calloc(1, sizeof(BlkListTag)));
    if (list == nullptr)
        return KV_ERR_NO_MEMORY;
    list->fnDuplicate = fnDuplicate;
    list->fnRelease = fnRelease;
    list->fnCompare = fnCompare;
    *ppList = list;
    return KV_OK;
}

// Affects later insertions and updates only. The duplicate and release callbacks must suit each
// other, because an element is released by the callback set when it is removed, not when it was
// added.
KvResult KvListSetFunNew(BlkListTag *pList, KvListDupFn fnDuplicate)
{
    if (pList == nullptr)
        return KV_ERR_PARAM;
    pList->fnDuplicate = fnDuplicate;
    return KV_OK;
}

KvResult KvListSetFunFree(BlkListTag *pList, KvListFreeFn fnRelease)
{
    if (pList == nullptr)
        return KV_ERR_PARAM;
    pList->fnRelease = fnRelease;
    return KV_OK;
}

// Does not reorder the list; after a change of order, KvListAddAscend no longer finds the elements
// sorted as it expects.
KvResult KvListSetFunCompare(BlkListTag *pList, KvListCmpFn fnCompare)
{
    if (pList == nullptr)
        return KV_ERR_PARAM;
    pList->fnCompare = fnCompare;
    return KV_OK;
}

KvResult KvListAdd(BlkListTag *pList, void *pvElem)
{
    if (pList == nullptr)
        return KV_ERR_PARAM;
    return InsertAt(pList, &pList->pHead, pvElem);
}

KvResult KvListAddTail(BlkListTag *pList, void *pvElem)
{
    if (pList == nullptr)
        return KV_ERR_PARAM;
    // Walks to the null pointer that ends the chain, so the cost grows with the length of the
    // list; in an empty list that pointer is pHead itself.
    BlkListNodeTag **link = &pList->pHead;
    while (*link != nullptr)
        link = &(*link)->pNext;
    return InsertAt(pList, link, pvElem);
}

// Expects a list already in ascending order. Adding 3 to 1, 3, 5 puts it after the existing 3.
// Null is refused because the element goes to the compare callback.
KvResult KvListAddAscend(BlkListTag *pList, void *pvElem)
{
    if (pList == nullptr || pvElem == nullptr)
        return KV_ERR_PARAM;
    // An empty list, a missing callback or an element smaller than the head all mean insertion at
    // the front. An element equal to the head goes on to the search below.
    if (pList->pHead == nullptr || pList->fnCompare == nullptr ||
        pList->fnCompare(pList->pHead->pvElem, pvElem) > 0)
        return KvListAdd(pList, pvElem);
    // Insert after the last leading node that is not greater: equal
    // elements keep their order of insertion.
    BlkListNodeTag *after = pList->pHead;
    while (after->pNext != nullptr && pList->fnCompare(after->pNext->pvElem, pvElem) <= 0)
        after = after->pNext;
    return InsertAt(pList, &after->pNext, pvElem);
}

// Hands out the stored pointer itself, which the list still holds; it becomes stale once the
// element is released. When nothing matches, *ppvFound is left unchanged.
KvResult KvListFind(BlkListTag *pList, const void *pvKey, void **ppvFound)
{
    if (pList == nullptr || ppvFound == nullptr)
        return KV_ERR_PARAM;
    const BlkListNodeTag *node = FindNode(pList, pvKey, pList->fnCompare);
    if (node == nullptr)
        return KV_ERR_NOT_FOUND;
    *ppvFound = node->pvElem;
    return KV_OK;
}

// Steps through the list without a cursor: start with a null pvCurrent, then pass back each
// pointer received until KV_ERR_END_OF_LIST, when *ppvNext is null.
KvResult KvListGetNext(BlkListTag *pList, const void *pvCurrent, void **ppvNext)
{
    if (pList == nullptr || ppvNext == nullptr)
        return KV_ERR_PARAM;
    *ppvNext = nullptr;
    if (pList->pHead == nullptr)
        return KV_ERR_END_OF_LIST;
    if (pvCurrent == nullptr) {
        *ppvNext = pList->pHead->pvElem;
        return KV_OK;
    }
    // Matches by address, so pvCurrent must be the stored pointer, not an equal key, and must
    // still be in the list.
    const BlkListNodeTag *node = FindNode(pList, pvCurrent, nullptr);
    if (node == nullptr)
        return KV_ERR_NOT_FOUND;
    if (node->pNext == nullptr)
        return KV_ERR_END_OF_LIST;
    *ppvNext = node->pNext->pvElem;
    return KV_OK;
}

KvResult KvListTravel(BlkListTag *pList, KvListVisitFn fnVisit, void *pvUser)
{
    if (pList == nullptr || fnVisit == nullptr)
        return KV_ERR_PARAM;
    // pNext is read after the visit returns, so the callback must not delete the element it is
    // visiting. A non-zero result ends the walk and is returned as it is.
    for (BlkListNodeTag *n = pList->pHead; n != nullptr; n = n->pNext) {
        const int32_t rc = fnVisit(n->pvElem, pvUser);
        if (rc != 0)
            return static_cast<KvResult>(rc);
    }
    return KV_OK;
}

// Replaces the first matching element in its place, or appends when there is none.
KvResult KvListUpdate(BlkListTag *pList, void *pvElem)
{
    if (pList == nullptr)
        return KV_ERR_PARAM;
    BlkListNodeTag *node = FindNode(pList, pvElem, pList->fnCompare);
    if (node == nullptr)
        return KvListAddTail(pList, pvElem);
    // Make the new element before letting go of the old one, so a failed
    // duplicate leaves the list as it was.
    void *stored = nullptr;
    if (!MakeStored(pList, pvElem, &stored))
        return KV_ERR_NO_MEMORY;
    void *old = node->pvElem;
    node->pvElem = stored;
    // Updating an element with its own pointer, with no duplicate made, leaves old equal to
    // stored; releasing it then would free what the list still holds.
    if (old != stored)
        ReleaseElement(pList, old);
    return KV_OK;
}

// The source keeps its nodes. Without a duplicate callback on the target, both lists end up
// holding the same pointers, so only one of them may release them. A failure stops the merge, and
// the elements merged before it stay.
KvResult KvListMerge(BlkListTag *pSource, BlkListTag *pTarget)
{
    if (pSource == nullptr || pTarget == nullptr)
        return KV_ERR_PARAM;
    for (BlkListNodeTag *n = pSource->pHead; n != nullptr; n = n->pNext) {
        const KvResult rc = KvListUpdate(pTarget, n->pvElem);
        if (rc != KV_OK)
            return rc;
    }
    return KV_OK;
}

// Removes the first match only; prev trails one node behind, as Unlink requires.
KvResult KvListDelete(BlkListTag *pList, const void *pvKey)
{
    if (pList == nullptr)
        return KV_ERR_PARAM;
    BlkListNodeTag *prev = nullptr;
    for (BlkListNodeTag *n = pList->pHead; n != nullptr; prev = n, n = n->pNext) {
        if (Equal(pList->fnCompare, n->pvElem, pvKey)) {
            Unlink(pList, prev, n);
            return KV_OK;
        }
    }
    return KV_ERR_NOT_FOUND;
}

// A null key removes everything; otherwise fnCompare, when given, replaces the list's own callback
// for this call. Finding no match is still KV_OK.
KvResult KvListDeleteAll(BlkListTag *pList, const void *pvKey, KvListCmpFn fnCompare)
{
    if (pList == nullptr)
        return KV_ERR_PARAM;
    const KvListCmpFn compare = fnCompare != nullptr ? fnCompare : pList->fnCompare;
    BlkListNodeTag *prev = nullptr;
    BlkListNodeTag *n = pList->pHead;
    while (n != nullptr) {
        // Saved first because Unlink frees n. prev moves on only when n is kept, so it stays the
        // last surviving node.
        BlkListNodeTag *next = n->pNext;
        if (pvKey == nullptr || Equal(compare, n->pvElem, pvKey))
            Unlink(pList, prev, n);
        else
            prev = n;
        n = next;
    }
    return KV_OK;
}

// Releases each element through the callback, then the list itself, so the caller's pointer is
// invalid afterwards.
KvResult KvListRelease(BlkListTag *pList)
{
    if (pList == nullptr)
        return KV_ERR_PARAM;
    KvListDeleteAll(pList, nullptr, nullptr);
    free(pList);
    return KV_OK;
}

// Draws random ids until one is unused. The id is not reserved: until an element carrying it is in
// the list, another call may return the same one.
KvResult KvListGenNewId(BlkListTag *pList, uint32_t *pu4Id)
{
    if (pList == nullptr || pu4Id == nullptr)
        return KV_ERR_PARAM;
    for (uint32_t rejects = 0; rejects < kMaxIdRejects; ++rejects) {
        uint8_t random[4] = {0, 0, 0, 0};
        // A failing pool would give the same rejected value every time.
        const KvResult rc = KvGetRand(random, sizeof(random));
        if (rc != KV_OK)
            return rc;
        uint32_t candidate = 0;
        memcpy(&candidate, random, sizeof(candidate));
        candidate &= kIdMask;
        // Zero and 0xFFFFFF are never handed out, which leaves 1 to 0xFFFFFE.
        if (candidate == 0 || candidate == kIdMask || IdInUse(pList, candidate))
            continue;
        *pu4Id = candidate;
        return KV_OK;
    }
    return KV_ERR_NO_FREE_ID;
}

} // extern "C"
