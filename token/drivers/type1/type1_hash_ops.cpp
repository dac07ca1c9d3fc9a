// Hashing on the card (80 CC 06 start, 07 data, 08 the digest). The card
// names each algorithm by one byte, 0xC0 + the short hash id (1 MD5, 2 SHA-1,
// 3 SHA-256, 4 SHA-384, 5 SHA-512, 6 SM3), so no two share a byte.
#include "type1_skeys.h"

namespace {

constexpr uint32_t kMaxShortId = 15;
constexpr uint32_t kMaxInitData = 255;

KvResult HashByte(uint32_t hashId, uint8_t *p2)
{
    if (hashId > kMaxShortId)
        return KV_ERR_T1_SKEY_PARAM;
    *p2 = (uint8_t)(0xC0 + hashId);
    return 0;
}

// Digest length of the short ids this system knows; 0 for the others.
uint32_t DigestLen(uint32_t hashId)
{
    static const uint8_t lengths[] = {0, 16, 20, 32, 48, 64, 32};
    return hashId < sizeof(lengths) ? lengths[hashId] : 0;
}

} // namespace

KvResult Type1DrvHashInit(uint32_t slot, uint32_t hashId, const uint8_t *data, uint32_t len)
{
    uint8_t p2 = 0;
    KvResult rc = HashByte(hashId, &p2);
    if (rc == 0 && (len > kMaxInitData || (len && !data)))
        rc = KV_ERR_T1_SKEY_PARAM;
    return rc != 0 ? rc : FatCmdHashInit(slot, p2, data, len);
}

KvResult Type1DrvHashUpdate(uint32_t slot, uint32_t hashId, const uint8_t *data, uint32_t len, uint8_t *out,
                            uint32_t *outLen)
{
    (void)out;
    uint8_t p2 = 0;
    KvResult rc = HashByte(hashId, &p2);
    if (rc == 0 && len && !data)
        rc = KV_ERR_T1_SKEY_PARAM;
    if (rc == 0)
        rc = FatCmdHashUpdate(slot, p2, data, len);
    if (outLen)
        *outLen = 0;
    return rc;
}

KvResult Type1DrvHashFinal(uint32_t slot, uint32_t hashId, const uint8_t *data, uint32_t len, uint8_t *digest,
                           uint32_t *digestLen)
{
    uint8_t p2 = 0;
    KvResult rc = HashByte(hashId, &p2);
    if (rc == 0 && (!digestLen || (len && !data)))
        rc = KV_ERR_T1_SKEY_PARAM;
    if (rc != 0)
        return rc;
    // The card answers the digest once: a size query or a short buffer is
    // answered before the final command is sent.
    const uint32_t need = DigestLen(hashId);
    if (!digest || *digestLen < need) {
        *digestLen = need;
        return digest ? KV_ERR_T1_SKEY_SHORT : 0;
    }
    return FatCmdHashFinal(slot, p2, data, len, digest, digestLen);
}
