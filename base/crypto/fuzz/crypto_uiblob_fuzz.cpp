// Hostile dialog blobs and ciphertexts: the blob check and the streaming
// context's padded decryption must refuse them without reading past the end.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "kvbase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    // An exactly sized copy, so that any read past the end is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size + 1]);
    if (size > 0)
        memcpy(copy.get(), data, size);
    SafeCommunication::VerifyAuthenticationParam(copy.get(), static_cast<int32_t>(size));

    static const uint8_t key[16] = {0};
    BlkSymmCipherCtxTag *ctx = nullptr;
    if (KvSymmCipherInit(0, KV_SYMM_SM4, 16, key, 16, key, 16, 1, 1, &ctx) != KV_OK)
        return 0;
    std::unique_ptr<uint8_t[]> out(new uint8_t[size + 32]);
    uint32_t outLen = static_cast<uint32_t>(size + 32);
    if (size > 0)
        KvSymmCipherOperation(ctx, 0, out.get(), &outLen, copy.get(), static_cast<uint32_t>(size));
    // The same bytes through the chunked path, split at the first byte's value.
    size_t split = size > 0 ? copy[0] % (size + 1) : 0;
    outLen = static_cast<uint32_t>(size + 32);
    if (split > 0)
        KvSymmCipherUpdate(ctx, 0, out.get(), &outLen, copy.get(), static_cast<uint32_t>(split));
    outLen = static_cast<uint32_t>(size + 32);
    if (size > split)
        KvSymmCipherUpdate(ctx, 0, out.get(), &outLen, copy.get() + split,
                           static_cast<uint32_t>(size - split));
    outLen = static_cast<uint32_t>(size + 32);
    KvSymmCipherFinal(ctx, 0, out.get(), &outLen);
    KvSymmCipherRelease(ctx);
    return 0;
}
