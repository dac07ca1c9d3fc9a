// The 4-byte block-cipher MAC: CBC over the whole units with the leading
// cipher, the last unit padded by method 2 of ISO/IEC 9797-1 and encrypted
// with the full cipher (for two-key triple DES this is the retail MAC).
#include <string.h>

#include "crypto/alg_info.h"
#include "crypto/bytes.h"
#include "kvbase.h"

extern "C" {

KvResult KvSymmMac(uint32_t u4AlgId, const uint8_t *pu1Key, const uint8_t *pu1Iv, const uint8_t *pu1Data,
                   uint32_t u4DataLen, uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    uint32_t family = 0;
    if (kv::crypto::_CheckAlgId(u4AlgId, &family, nullptr, nullptr) != KV_OK)
        return KV_ERR_PARAM;
    if (pu1Iv == nullptr || pu1Key == nullptr || pu1Data == nullptr || u4DataLen == 0 || pu1Out == nullptr ||
        pu4OutLen == nullptr)
        return KV_ERR_PARAM;
    if (*pu4OutLen < 4) {
        *pu4OutLen = 4;
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    // Single DES and two-key triple DES work in 8-byte units with DES under K1
    // leading; every other identifier in 16-byte units with itself leading.
    const bool desUnits = u4AlgId == KV_SYMM_DES || u4AlgId == KV_SYMM_3DES_2KEY;
    const uint32_t unit = desUnits ? 8 : 16;
    const uint32_t leading = desUnits ? KV_SYMM_DES : u4AlgId;

    uint8_t chain[16];
    memcpy(chain, pu1Iv, unit);
    const uint32_t rest = u4DataLen % unit;
    const uint32_t whole = u4DataLen - rest;
    if (whole > 0) {
        // The work buffer's size is computed in 64 bits, so no length can wrap it.
        uint64_t workSize = static_cast<uint64_t>(u4DataLen) + 16;
        if (workSize > 0xFFFFFFFFu)
            return KV_ERR_NO_MEMORY;
        void *work = nullptr;
        if (KvMemAlloc(&work, nullptr, static_cast<uint32_t>(workSize)) != KV_OK)
            return KV_ERR_NO_MEMORY;
        uint32_t outLen = whole;
        KvResult rv =
            KvSymmEncCbc(leading, pu1Key, chain, pu1Data, whole, static_cast<uint8_t *>(work), &outLen);
        if (rv == KV_OK)
            memcpy(chain, static_cast<uint8_t *>(work) + whole - unit, unit);
        kv::crypto::Wipe(work, workSize);
        KvMemFree(&work);
        if (rv != KV_OK)
            return rv;
    }
    for (uint32_t i = 0; i < rest; ++i)
        chain[i] ^= pu1Data[whole + i];
    chain[rest] ^= 0x80;
    uint32_t outLen = unit;
    KvResult rv = KvSymmEncEcb(u4AlgId, pu1Key, chain, unit, chain, &outLen);
    if (rv == KV_OK) {
        *pu4OutLen = 4;
        rv = KvGetReturnData(chain, 4, pu1Out, pu4OutLen);
    }
    kv::crypto::Wipe(chain, sizeof chain);
    return rv;
}

} // extern "C"
