// Hostile GM/T 0016 blobs: the first byte picks the blob kind, the rest is
// the blob exactly as long as the input, so a read past its fields shows.
// Every conversion must either succeed or refuse; what succeeds must go back
// into a blob of its own kind.
#include "skf/skf_convert.h"

#include <string.h>
#include <vector>

namespace {

struct BlobKind {
    uint32_t alg, privateFlag;
    size_t size;
};

const BlobKind kKinds[] = {
    {KV_SKF_BLOB_RSA, 0, sizeof(SkfRsaPublicBlob)},
    {KV_SKF_BLOB_RSA, 1, sizeof(SkfRsaPrivateBlob)},
    {KV_SKF_BLOB_SM2, 0, sizeof(SkfEccPublicBlob)},
    {KV_SKF_BLOB_SM2, 1, sizeof(SkfEccPrivateBlob)},
};

void KeyBlob(const BlobKind &kind, const uint8_t *in, size_t len)
{
    if (len < kind.size)
        return;
    // A copy of exactly the blob's size on the heap.
    std::vector<uint8_t> blob(in, in + kind.size);
    BlkAsymKeyTag key;
    if (SkfBlobToKey(blob.data(), kind.alg, kind.privateFlag, &key) != 0)
        return;
    std::vector<uint8_t> back(kind.size);
    SkfKeyToBlob(&key, kind.alg, kind.privateFlag, back.data());
}

void CipherBlob(const uint8_t *in, size_t len)
{
    if (len < offsetof(SkfEccCipherBlob, cipher))
        return;
    // The blob holds its head and whatever follows in the input; a CipherLen
    // beyond that is the caller's promise, so bound it to what is there.
    std::vector<uint8_t> blob(in, in + len);
    uint32_t have = uint32_t(len - offsetof(SkfEccCipherBlob, cipher));
    uint32_t cipherLen;
    memcpy(&cipherLen, blob.data() + offsetof(SkfEccCipherBlob, cipherLen), 4);
    if (cipherLen > have)
        return;
    auto *b = reinterpret_cast<const SkfEccCipherBlob *>(blob.data());
    uint32_t need = 0;
    if (SkfEccBlobToCipher(b, nullptr, &need) != 0)
        return;
    std::vector<uint8_t> raw(need);
    uint32_t got = need;
    if (SkfEccBlobToCipher(b, raw.data(), &got) != 0 || got != need)
        __builtin_trap();
    std::vector<uint8_t> again(offsetof(SkfEccCipherBlob, cipher) + (got - 96) + 1);
    if (SkfEccCipherToBlob(raw.data(), got, reinterpret_cast<SkfEccCipherBlob *>(again.data())) != 0)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    uint8_t op = data[0] % 5;
    if (op < 4)
        KeyBlob(kKinds[op], data + 1, size - 1);
    else
        CipherBlob(data + 1, size - 1);
    return 0;
}
