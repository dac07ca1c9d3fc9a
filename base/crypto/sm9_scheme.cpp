// Shared pieces of the SM9 schemes.
#include "crypto/sm9_scheme.h"

#include "crypto/sm9_ct.h"
#include "crypto/random_scalar.h"
#include "kvbase/kv_common.h"
#include "kvbase/kv_hash.h"

#include <openssl/crypto.h>

#include <new>
#include <vector>

namespace kv {
namespace sm9 {

namespace {

// Turns byte strings and random bytes into scalars in [1, N − 1], and wraps pairing, comparison
// and erasure so that callers get a status or a plain bool. hashIdentity feeds hashToRange, which
// feeds deriveKey and then reduceBytes. Scalars and pairing values are assigned only on success,
// and no state is kept between calls.
constexpr std::size_t kHashToRangeLength = 40; // ceil(5 · 256 / 32)

// x mod m for a big-endian number x of any length and m < 2^256, bit by
// bit with a masked subtraction: constant time in x.
Limbs reduceBytes(const std::uint8_t *x, std::size_t len, const Limbs &m)
{
    // The fifth limb holds the bit that doubling pushes past 2^256. r is below m after each round,
    // so one subtraction is enough: with m = 5 and the bits 1101, r goes 1, 3, 6 − 5 = 1, 3, and
    // 13 mod 5 is 3.
    u64 r[5] = {0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < len * 8; ++i) {
        u64 bit = (x[i / 8] >> (7 - i % 8)) & 1;
        for (int j = 4; j > 0; --j)
            r[j] = (r[j] << 1) | (r[j - 1] >> 63);
        r[0] = (r[0] << 1) | bit;
        u64 d[5];
        u64 borrow = 0;
        for (int j = 0; j < 5; ++j) {
            u64 mj = j < 4 ? m.w[j] : 0;
            u128 s = static_cast<u128>(r[j]) - mj - borrow;
            d[j] = static_cast<u64>(s);
            // A negative difference wraps in 128 bits and fills the upper half with ones; its low
            // bit is the borrow.
            borrow = static_cast<u64>(s >> 64) & 1;
        }
        u64 keep = 0 - borrow; // r < m: keep r
        for (int j = 0; j < 5; ++j)
            r[j] = (r[j] & keep) | (d[j] & ~keep);
    }
    return Limbs{{r[0], r[1], r[2], r[3]}};
}

} // namespace

std::uint32_t deriveKey(std::initializer_list<Bytes> parts, std::uint8_t *out, std::size_t outLen)
{
    std::size_t total = 0;
    for (const Bytes &b : parts)
        total += b.size;
    std::vector<std::uint8_t> joined;
    try {
        // Sized once before copying, because a vector that grew would leave unwiped copies of its
        // input in freed memory.
        joined.resize(total);
    } catch (const std::bad_alloc &) {
        return KV_SM9_ERR_MEMORY;
    }
    std::size_t at = 0;
    for (const Bytes &b : parts) {
        // An empty part can carry a null pointer, as an empty message may.
        if (b.size != 0)
            std::copy(b.data, b.data + b.size, joined.data() + at);
        at += b.size;
    }
    SM3_KDF(joined.data(), static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(outLen), out);
    wipe(joined.data(), joined.size());
    return KV_SM9_OK;
}

std::uint32_t hashToRange(std::uint8_t prefix, std::initializer_list<Bytes> parts, Limbs &h)
{
    std::uint8_t ha[kHashToRangeLength];
    std::uint32_t status = KV_SM9_OK;
    // A braced list cannot be built from a run-time count, so each count has its own call; parts
    // must hold one to three entries.
    switch (parts.size()) {
    case 1:
        status = deriveKey({{&prefix, 1}, parts.begin()[0]}, ha, sizeof ha);
        break;
    case 2:
        status = deriveKey({{&prefix, 1}, parts.begin()[0], parts.begin()[1]}, ha, sizeof ha);
        break;
    default:
        status =
            deriveKey({{&prefix, 1}, parts.begin()[0], parts.begin()[1], parts.begin()[2]}, ha, sizeof ha);
        break;
    }
    if (status != KV_SM9_OK)
        return status;
    // Reducing modulo N − 1 gives 0 to N − 2, and the one added below shifts that to 1 to N − 1.
    Limbs nMinusOne = ModN::p;
    nMinusOne.w[0] -= 1; // N is odd
    Limbs r = reduceBytes(ha, sizeof ha, nMinusOne);
    // r ≤ N − 2, so adding one cannot carry out of the top limb.
    u64 carry = 1;
    for (int i = 0; i < 4; ++i) {
        u128 s = static_cast<u128>(r.w[i]) + carry;
        r.w[i] = static_cast<u64>(s);
        carry = static_cast<u64>(s >> 64);
    }
    h = r;
    wipe(ha, sizeof ha);
    return KV_SM9_OK;
}

std::uint32_t hashIdentity(const std::uint8_t *id, std::size_t idLen, std::uint8_t hid, Limbs &h1)
{
    return hashToRange(kPrefixH1, {{id, idLen}, {&hid, 1}}, h1);
}

std::uint32_t randomScalar(Limbs &k)
{
    std::uint8_t max[32];
    Limbs nMinusOne = ModN::p;
    nMinusOne.w[0] -= 1;
    limbsToBytes(nMinusOne, max);
    std::uint8_t out[32];
    if (kv::crypto::RandomInRange(max, sizeof max, out) != KV_OK)
        return KV_SM9_ERR_RANDOM;
    k = limbsFromBytes(out);
    wipe(out, sizeof out);
    return KV_SM9_OK;
}

std::uint32_t checkedPairing(const G2Affine &q, const G1Affine &p, Fq12 &out)
{
    Fq12 value;
    if (!declassify(pairing(q, p, value)))
        return KV_SM9_ERR_PAIRING;
    if (!declassify(isMember(value)))
        return KV_SM9_ERR_MEMBER;
    out = value;
    return KV_SM9_OK;
}

G1 identityPointG1(const Limbs &h1, const G1Affine &ppubE) { return add(multiplyP1(h1), fromAffine(ppubE)); }

bool equalConstTime(const std::uint8_t *a, const std::uint8_t *b, std::size_t n)
{
    return declassify(CRYPTO_memcmp(a, b, n) == 0);
}

bool allZero(const std::uint8_t *p, std::size_t n)
{
    std::uint8_t acc = 0;
    // No early exit, so the time depends on n alone; n = 0 gives true.
    for (std::size_t i = 0; i < n; ++i)
        acc |= p[i];
    return declassify(acc == 0);
}

void wipe(void *p, std::size_t n)
{
    // A plain memset of a buffer about to die may be optimised away; OPENSSL_cleanse is not.
    if (p != nullptr && n != 0)
        OPENSSL_cleanse(p, n);
}

} // namespace sm9
} // namespace kv
