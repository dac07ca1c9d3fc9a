// DigestInfo detection and hash value records of the RSA signing and
// verification functions.
#include "skf/skf_sign.h"

#include "skf/skf_convert.h"

#include <string.h>

namespace {

constexpr uint32_t kPrefixed[] = {KV_HASH_MD5,    KV_HASH_SHA1,   KV_HASH_SHA256,
                                  KV_HASH_SHA384, KV_HASH_SHA512, KV_HASH_SM3};
constexpr uint32_t kMd5Sha1Len = 36;
constexpr uint32_t kSm3Len = 32;
constexpr uint32_t kOidRoom = 32;

} // namespace

uint32_t SkfDigestInfoStrip(uint8_t *data, uint32_t *len)
{
    for (uint32_t hashId : kPrefixed) {
        uint8_t prefix[kOidRoom] = {};
        uint32_t prefixLen = KvHashGetOid(hashId, prefix);
        if (prefixLen == 0 || prefixLen > sizeof(prefix) || *len < prefixLen ||
            memcmp(data, prefix, prefixLen) != 0)
            continue;
        memmove(data, data + prefixLen, *len - prefixLen);
        *len -= prefixLen;
        return hashId;
    }
    if (*len == kMd5Sha1Len)
        return KV_HASH_MD5_SHA1;
    if (*len == kSm3Len)
        return KV_HASH_SM3;
    return KV_HASH_HELD_STATE;
}

KvResult SkfHashValueRecord(uint32_t hashId, const uint8_t *data, uint32_t len, uint8_t *record)
{
    if (len > kSkfSignDataMax)
        return KV_SAR_INVALID_PARAM;
    memset(record, 0, kSkfHashRecordSize);
    if (hashId == KV_HASH_HELD_STATE) {
        memcpy(record, &len, sizeof(len));
        memcpy(record + sizeof(len), data, len);
        return 0;
    }
    // The Slot API takes as many bytes as the hash's digest has: a digest
    // after a DigestInfo prefix must be exactly that long.
    uint32_t digestLen = 0;
    if (hashId == KV_HASH_MD5_SHA1)
        digestLen = kMd5Sha1Len;
    else if (KvHashGetParam(hashId, nullptr, nullptr, &digestLen) != 0)
        return KV_SAR_INVALID_PARAM;
    if (len != digestLen)
        return KV_SAR_INVALID_PARAM;
    memcpy(record, data, len);
    return 0;
}
