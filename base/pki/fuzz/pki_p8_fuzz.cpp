// Hostile bytes as PKCS#8 PrivateKeyInfo.
#include <cstdint>
#include <cstring>

#include "kvbase.h"

// Parses the bytes into a tree, hands it to the PKCS#8 reader with a zeroed key record, and frees
// the tree whatever the reader returns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1 << 16)
        return 0;
    BlkBerNodeTag *root = nullptr;
    if (KvBerTreeDeflat(data, static_cast<uint32_t>(size), &root) != KV_OK)
        return 0;
    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof(key));
    PKCS8_parse_prikey(root, &key);
    KvBerTreeFree(root);
    return 0;
}
