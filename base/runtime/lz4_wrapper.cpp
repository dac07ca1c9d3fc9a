// Raw LZ4 blocks over liblz4.
#include "kvbase.h"

#include <lz4.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Compresses and decompresses single LZ4 blocks, keeping the compressor's working memory in a heap
// handle. Init allocates the handle, CompressData checks its magic and can reuse it for one block
// after another, and Deinit wipes and frees it. Decompression needs no handle. A block does not
// carry its original length, so the caller has to keep that to size the output.
constexpr uint32_t kLz4Magic = 0x345A4C00u;
// One below LZ4's own input limit of 0x7E000000; above that limit LZ4_compressBound returns 0.
constexpr uint32_t kMaxSourceLength = 0x7DFFFFFFu;

// Heap block: magic, state size, then LZ4's compression state (8-aligned).
struct Lz4Handle {
    uint32_t magic;
    uint32_t stateSize;
    uint8_t state[4];
};
constexpr size_t kStateOffset = offsetof(Lz4Handle, state);
static_assert(kStateOffset % 8 == 0, "LZ4 state must be 8-byte aligned");

} // namespace

extern "C" {

KvResult KvLz4CompressInit(void **outHandle)
{
    if (outHandle == nullptr)
        return KV_ERR_PARAM;
    int stateSize = LZ4_sizeofState();
    if (stateSize <= 0)
        return KV_ERR_INVALID_DATA;
    // 12 is the size of the struct; the state begins at offset 8 and runs on past state[4], which
    // leaves 4 spare bytes.
    Lz4Handle *handle = static_cast<Lz4Handle *>(calloc(1, 12 + static_cast<size_t>(stateSize)));
    if (handle == nullptr)
        return KV_ERR_NO_MEMORY;
    handle->magic = kLz4Magic;
    handle->stateSize = static_cast<uint32_t>(stateSize);
    *outHandle = handle;
    return KV_OK;
}

KvResult KvLz4CompressDeinit(void **ioHandle)
{
    if (ioHandle == nullptr || *ioHandle == nullptr)
        return KV_OK;
    Lz4Handle *handle = static_cast<Lz4Handle *>(*ioHandle);
    if (handle->magic != kLz4Magic)
        return KV_ERR_PARAM;
    // The length has to match the allocation in Init.
    KvMemSafeClear(handle, 12 + handle->stateSize);
    free(handle);
    *ioHandle = nullptr;
    return KV_OK;
}

KvResult KvLz4CompressData(void *handle, int32_t acceleration, const void *source, uint32_t sourceLength,
                           void *destination, uint32_t *ioDestinationLength)
{
    Lz4Handle *h = static_cast<Lz4Handle *>(handle);
    if (h == nullptr || source == nullptr || ioDestinationLength == nullptr || h->magic != kLz4Magic ||
        sourceLength == 0 || sourceLength > kMaxSourceLength || destination == source) {
        return KV_ERR_PARAM;
    }
    // The bound is n + n/255 + 16, so 1000 bytes give 1000 + 3 + 16 = 1019.
    const int bound = LZ4_compressBound(static_cast<int>(sourceLength));
    if (destination == nullptr) {
        *ioDestinationLength = static_cast<uint32_t>(bound);
        return KV_OK;
    }
    if (*ioDestinationLength < static_cast<uint32_t>(bound)) {
        *ioDestinationLength = static_cast<uint32_t>(bound);
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    // LZ4 sets the state up anew here, so blocks stay independent. The call writes to the state,
    // so concurrent calls need separate handles.
    int written = LZ4_compress_fast_extState(h->state, static_cast<const char *>(source),
                                             static_cast<char *>(destination), static_cast<int>(sourceLength),
                                             bound, acceleration);
    if (written <= 0)
        return KV_ERR_INVALID_DATA;
    *ioDestinationLength = static_cast<uint32_t>(written);
    return KV_OK;
}

KvResult KvLz4DecompressData(const void *source, int32_t sourceLength, void *destination, uint32_t *ioLength)
{
    if (source == nullptr || sourceLength <= 0 || ioLength == nullptr || destination == nullptr ||
        destination == source) {
        return KV_ERR_PARAM;
    }
    int capacity = *ioLength > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(*ioLength);
    int n = LZ4_decompress_safe(static_cast<const char *>(source), static_cast<char *>(destination),
                                sourceLength, capacity);
    // Malformed input and too small a destination both end here, with *ioLength unchanged.
    if (n < 0)
        return KV_ERR_INVALID_DATA;
    *ioLength = static_cast<uint32_t>(n);
    return KV_OK;
}

} // extern "C"
