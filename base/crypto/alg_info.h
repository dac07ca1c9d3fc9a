// The symmetric identifier table shared by the dispatcher, the MAC and the
// streaming context.
#ifndef KV_CRYPTO_ALG_INFO_H
#define KV_CRYPTO_ALG_INFO_H

#include <stdint.h>

#include "kvbase.h"

namespace kv {
namespace crypto {

// Cipher families the primitives take as their selector.
enum : uint32_t {
    kFamilyByIdentifier = 0,
    kFamilyDes = 1,
    kFamilyDes2Key = 2,
    kFamilyDes3Key = 3,
    kFamilySm4 = 4,
    kFamilyAes128 = 5,
    kFamilyAes192 = 6,
    kFamilyAes256 = 7,
    kFamilyRc4 = 8,
};

// Classifies a symmetric identifier; each output is optional. Outside the
// table: 0xE0600007 and 0 in every output given.
KvResult _CheckAlgId(uint32_t u4AlgId, uint32_t *pu4Family, uint32_t *pu4BlockLen, uint32_t *pu4KeyLen);

} // namespace crypto
} // namespace kv

#endif
