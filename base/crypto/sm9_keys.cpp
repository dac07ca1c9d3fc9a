// SM9 parameter self-check and master and user key generation.
#include "crypto/sm9_scheme.h"

#include "crypto/sm9_ct.h"

#include <cstring>

namespace kv {
namespace sm9 {
namespace {

// The master key as a scalar; 32 zero bytes are replaced by a fresh key in
// [1, N − 1], written back. A key that is 0 mod N has no public key.
std::uint32_t masterScalar(std::uint8_t key[32], Limbs &k)
{
    if (allZero(key, 32)) {
        std::uint32_t status = randomScalar(k);
        if (status != KV_SM9_OK)
            return status;
        limbsToBytes(k, key);
        return KV_SM9_OK;
    }
    k = scalarFromBytes(key);
    if (declassify(isZero(toFn(k))))
        return KV_SM9_ERR_KEYGEN;
    return KV_SM9_OK;
}

// t2 = ks · (H1(ID ‖ hid) + ks)^−1 mod N, the multiplier of a user key.
std::uint32_t userScalar(std::uint8_t hid, const std::uint8_t master[32], const std::uint8_t *id,
                         std::size_t idLen, Limbs &t2)
{
    Limbs h1;
    std::uint32_t status = hashIdentity(id, idLen, hid, h1);
    if (status != KV_SM9_OK)
        return status;
    Fn ks = toFn(scalarFromBytes(master));
    Fn t1 = toFn(h1) + ks;
    bool impossible = declassify(isZero(t1) | isZero(ks));
    if (impossible)
        return KV_SM9_ERR_KEYGEN;
    t2 = fromFn(ks * inverse(t1));
    return KV_SM9_OK;
}

bool validIdentity(const char *id) { return id != nullptr; }

} // namespace
} // namespace sm9
} // namespace kv

using namespace kv::sm9;

extern "C" {

KvResult KvSm9Init(void)
{
    const Params &p = params();
    if (!p.p1OnCurve)
        return KV_SM9_ERR_P1;
    if (!p.p2OnTwist)
        return KV_SM9_ERR_P2;
    return KV_SM9_OK;
}

KvResult KvSm9Release(void)
{
    // The parameters are immutable process-wide values; nothing to free.
    return KV_SM9_OK;
}

KvResult KvSM9GenMasterSignKey(uint8_t ks[32], uint8_t ppubS[128])
{
    if (ks == nullptr || ppubS == nullptr)
        return KV_SM9_ERR_ARGUMENT;
    Limbs k;
    std::uint32_t status = masterScalar(ks, k);
    if (status != KV_SM9_OK)
        return status;
    g2ToBytes(multiplyP2(k), ppubS);
    wipe(&k, sizeof k);
    return KV_SM9_OK;
}

KvResult KvSM9GenMasterEncKey(uint8_t ke[32], uint8_t ppubE[64])
{
    if (ke == nullptr || ppubE == nullptr)
        return KV_SM9_ERR_ARGUMENT;
    Limbs k;
    std::uint32_t status = masterScalar(ke, k);
    if (status != KV_SM9_OK)
        return status;
    g1ToBytes(multiplyP1(k), ppubE);
    wipe(&k, sizeof k);
    return KV_SM9_OK;
}

KvResult KvSM9GenUserSignKey(uint8_t hid, const uint8_t ks[32], const char *id, uint8_t dsA[64])
{
    if (ks == nullptr || !validIdentity(id) || dsA == nullptr)
        return KV_SM9_ERR_ARGUMENT;
    Limbs t2;
    std::uint32_t status =
        userScalar(hid, ks, reinterpret_cast<const std::uint8_t *>(id), std::strlen(id), t2);
    if (status != KV_SM9_OK)
        return status;
    g1ToBytes(multiplyP1(t2), dsA);
    wipe(&t2, sizeof t2);
    return KV_SM9_OK;
}

KvResult KvSM9GenUserEncKey(uint8_t hid, const uint8_t ke[32], const char *id, uint8_t deB[128])
{
    if (ke == nullptr || !validIdentity(id) || deB == nullptr)
        return KV_SM9_ERR_ARGUMENT;
    Limbs t2;
    std::uint32_t status =
        userScalar(hid, ke, reinterpret_cast<const std::uint8_t *>(id), std::strlen(id), t2);
    if (status != KV_SM9_OK)
        return status;
    g2ToBytes(multiplyP2(t2), deB);
    wipe(&t2, sizeof t2);
    return KV_SM9_OK;
}

} // extern "C"
