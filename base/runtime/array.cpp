// Growable byte array that always keeps two zero bytes after its data.
#include <stdlib.h>
#include <string.h>

#include "kvbase.h"

namespace {

constexpr uint32_t kSpare = 2;       // zero bytes kept after the data
constexpr uint32_t kPageStep = 4096; // step once pieces are large
constexpr uint32_t kStepFactor = 10; // small pieces reserve ten times their size

// Capacity to add for a piece of `len` bytes. The step rule reserves room
// for more pieces of the same size; the array also at least doubles, so a
// long run of appends costs amortised constant time per byte.
bool ChooseGrowth(BlkArrayTag *array, uint32_t len, uint32_t *added)
{
    const uint64_t tenfold = static_cast<uint64_t>(kStepFactor) * len;
    if (len > kPageStep - 1 || tenfold > kPageStep - 1)
        array->u4Step = kPageStep;
    else if (tenfold > array->u4Step)
        array->u4Step = static_cast<uint32_t>(tenfold);
    uint64_t grow = array->u4Step > len ? array->u4Step : len;
    const uint64_t limit = 0xFFFFFFFFull - kSpare;
    if (array->u4Capacity > grow && 2ull * array->u4Capacity <= limit)
        grow = array->u4Capacity;
    if (array->u4Capacity + grow > limit)
        return false;
    *added = static_cast<uint32_t>(grow);
    return true;
}

// Removes `len` bytes at `offset` (already checked to lie in the data).
void Cut(BlkArrayTag *array, uint32_t offset, uint32_t len)
{
    uint8_t *data = array->pu1Data;
    memmove(data + offset, data + offset + len, array->u4Size - offset - len);
    array->u4Size -= len;
    memset(data + array->u4Size, 0, len + kSpare);
}

} // namespace

extern "C" {

KvResult KvArrayInit(BlkArrayTag **ppArray)
{
    if (ppArray == nullptr)
        return KV_ERR_PARAM;
    *ppArray = static_cast<BlkArrayTag *>(calloc(1, sizeof(BlkArrayTag)));
    return *ppArray == nullptr ? KV_ERR_NO_MEMORY : KV_OK;
}

KvResult KvArrayAssureInit(BlkArrayTag **ppArray)
{
    if (ppArray == nullptr)
        return KV_ERR_PARAM;
    return *ppArray != nullptr ? KV_OK : KvArrayInit(ppArray);
}

KvResult KvArrayAppend(BlkArrayTag *pArray, const void *pvData, uint32_t u4Len)
{
    if (pArray == nullptr || (pvData == nullptr && u4Len != 0))
        return KV_ERR_PARAM;
    if (static_cast<uint64_t>(pArray->u4Capacity) - pArray->u4Size < static_cast<uint64_t>(u4Len) + kSpare) {
        const uint32_t oldStep = pArray->u4Step;
        uint32_t added = 0;
        if (!ChooseGrowth(pArray, u4Len, &added)) {
            pArray->u4Step = oldStep;
            return KV_ERR_NO_MEMORY;
        }
        const uint32_t capacity = pArray->u4Capacity + added;
        // realloc keeps the bytes held (often without copying them) and
        // leaves the old block untouched when it fails. Only the two bytes
        // after the data need to be zero, and they are written below.
        uint8_t *block =
            static_cast<uint8_t *>(realloc(pArray->pu1Data, static_cast<size_t>(capacity) + kSpare));
        if (block == nullptr) {
            pArray->u4Step = oldStep;
            return KV_ERR_NO_MEMORY;
        }
        pArray->pu1Data = block;
        pArray->u4Capacity = capacity;
    }
    if (u4Len != 0)
        memcpy(pArray->pu1Data + pArray->u4Size, pvData, u4Len);
    pArray->u4Size += u4Len;
    pArray->pu1Data[pArray->u4Size] = 0;
    pArray->pu1Data[pArray->u4Size + 1] = 0;
    ++pArray->u4Count;
    return KV_OK;
}

uint8_t *KvArrayGetData(BlkArrayTag *pArray) { return pArray == nullptr ? nullptr : pArray->pu1Data; }

uint32_t KvArrayGetSize(const BlkArrayTag *pArray) { return pArray == nullptr ? 0 : pArray->u4Size; }

uint32_t KvArrayGetCount(const BlkArrayTag *pArray) { return pArray == nullptr ? 0 : pArray->u4Count; }

KvResult KvArrayRemoveData(BlkArrayTag *pArray, uint32_t u4Offset, uint32_t u4Len)
{
    if (pArray == nullptr || u4Offset >= pArray->u4Size || pArray->u4Size - u4Offset < u4Len)
        return KV_ERR_PARAM;
    Cut(pArray, u4Offset, u4Len);
    if (pArray->u4Count > 0)
        --pArray->u4Count;
    return KV_OK;
}

KvResult KvArrayRemoveElement(BlkArrayTag *pArray, const void *pvAt, uint32_t u4Len)
{
    if (pArray == nullptr)
        return KV_ERR_HANDLE;
    if (pArray->u4Count == 0)
        return KV_ERR_NOT_FOUND;
    const uint8_t *at = static_cast<const uint8_t *>(pvAt);
    const uint8_t *data = pArray->pu1Data;
    if (at == nullptr || data == nullptr || at < data || at >= data + pArray->u4Size)
        return KV_ERR_PARAM;
    const uint32_t offset = static_cast<uint32_t>(at - data);
    if (pArray->u4Size - offset < u4Len)
        return KV_ERR_PARAM;
    Cut(pArray, offset, u4Len);
    --pArray->u4Count;
    return KV_OK;
}

KvResult KvArrayRemoveHead(BlkArrayTag *pArray, void *pvOut, uint32_t u4Len)
{
    if (pArray == nullptr)
        return KV_ERR_HANDLE;
    if (pArray->u4Count == 0)
        return KV_ERR_NOT_FOUND;
    if (u4Len > pArray->u4Size || (pvOut == nullptr && u4Len != 0))
        return KV_ERR_PARAM;
    if (u4Len != 0) {
        memcpy(pvOut, pArray->pu1Data, u4Len);
        Cut(pArray, 0, u4Len);
    }
    --pArray->u4Count;
    return KV_OK;
}

KvResult KvArrayClear(BlkArrayTag *pArray)
{
    if (pArray == nullptr)
        return KV_ERR_PARAM;
    if (pArray->pu1Data != nullptr)
        memset(pArray->pu1Data, 0, static_cast<size_t>(pArray->u4Size) + kSpare);
    pArray->u4Size = 0;
    pArray->u4Count = 0;
    return KV_OK;
}

KvResult KvArrayRelease(BlkArrayTag *pArray)
{
    if (pArray == nullptr)
        return KV_OK;
    uint8_t *data = pArray->pu1Data;
    memset(pArray, 0, sizeof(*pArray));
    free(data);
    free(pArray);
    return KV_OK;
}

KvResult KvArrayReleaseEx(BlkArrayTag **ppArray)
{
    if (ppArray == nullptr)
        return KV_OK;
    KvArrayRelease(*ppArray);
    *ppArray = nullptr;
    return KV_OK;
}

} // extern "C"
