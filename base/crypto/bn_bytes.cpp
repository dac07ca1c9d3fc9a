// Arithmetic on big-endian byte strings, every call self-contained.
#include "crypto/bn.h"
#include "kvbase/kv_bn.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <vector>

using kv::crypto::Bn;
using kv::crypto::BnCtx;

namespace {

// Offers big-number arithmetic on unsigned big-endian byte strings. A typical call validates its
// operands, loads them into OpenSSL numbers, computes, and writes a result of fixed width with
// leading zeros; XOR, comparison and the zero test work on the bytes directly. Nothing is kept
// between calls. Operands are fully read before results are written, so an output may overlap an
// input. The calls ending in Num turn a 32-bit value into four bytes and reuse the general form,
// and the modular sum, difference and product share ModOp.
constexpr uint32_t kMaxOperand = 512;

// An operand is non-null and 1 to 512 bytes long. The cap also keeps the lengths well within the
// int that OpenSSL takes.
bool Present(const uint8_t *p, uint32_t len) { return p && len != 0 && len <= kMaxOperand; }

// Used for moduli and divisors, where zero has no meaning.
bool NonZero(const uint8_t *p, uint32_t len) { return Present(p, len) && KvBnIsZero(p, len) == 0; }

// Most significant byte first: 0x00010203 becomes 00 01 02 03.
void NumBytes(uint32_t v, uint8_t (&out)[4])
{
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

// Loads the operands; false when a number cannot be had.
template <size_t K> bool Load(Bn (&bns)[K], const uint8_t *const (&data)[K], const uint32_t (&lens)[K])
{
    // fromBytes also fails on a number that was never allocated, so callers need ok() only for
    // their result numbers.
    for (size_t i = 0; i < K; ++i)
        if (!bns[i].fromBytes(data[i], lens[i]))
            return false;
    return true;
}

// Keeps an answer about the operands, kNotCoprime, apart from an OpenSSL failure, kFailed, because
// callers return different codes for the two.
enum class Inverse { kFound, kNotCoprime, kFailed };

// g = gcd(a, m) and, when it is 1, inv = a^-1 mod m.
Inverse ModInverse(const Bn &a, const Bn &m, Bn &g, Bn &inv, BnCtx &ctx)
{
    if (!BN_gcd(g.get(), a.get(), m.get(), ctx.get()))
        return Inverse::kFailed;
    if (!g.isOne())
        return Inverse::kNotCoprime;
    // Should OpenSSL still find no inverse, the answer is the same as for a common factor.
    // Clearing the error queue keeps this expected outcome from showing up in a later, unrelated
    // error check.
    if (!BN_mod_inverse(inv.get(), a.get(), m.get(), ctx.get())) {
        ERR_clear_error();
        return Inverse::kNotCoprime;
    }
    return Inverse::kFound;
}

// result mod m, the least non-negative residue, into mLen bytes.
KvResult ModOp(int op, const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, const uint8_t *m,
               uint32_t mLen, uint8_t *out)
{
    if (!Present(a, aLen) || !Present(b, bLen) || !NonZero(m, mLen) || !out)
        return KV_ERR_PARAM;
    Bn bns[3], r;
    BnCtx ctx;
    if (!ctx.ok() || !Load(bns, {a, b, m}, {aLen, bLen, mLen}) || !r.ok())
        return KV_ERR_NO_MEMORY;
    int ok = 0;
    // 0 adds, 1 subtracts and anything else multiplies. Operands need not be below m, and a
    // difference never comes out negative: 3 - 5 mod 7 gives 5.
    switch (op) {
    case 0:
        ok = BN_mod_add(r.get(), bns[0].get(), bns[1].get(), bns[2].get(), ctx.get());
        break;
    case 1:
        ok = BN_mod_sub(r.get(), bns[0].get(), bns[1].get(), bns[2].get(), ctx.get());
        break;
    default:
        ok = BN_mod_mul(r.get(), bns[0].get(), bns[1].get(), bns[2].get(), ctx.get());
        break;
    }
    // Bad operands were turned away above, so whatever still fails here is reported as a lack of
    // memory.
    if (!ok || !r.toBytes(out, mLen))
        return KV_ERR_NO_MEMORY;
    return KV_OK;
}

} // namespace

extern "C" {

KvResult KvBnAdd(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, uint8_t *carry,
                 uint8_t *out)
{
    if (!Present(a, aLen) || !Present(b, bLen) || !carry || !out)
        return KV_ERR_PARAM;
    // The result is as wide as the longer operand, with the overflow in carry: FF + 01 on one byte
    // gives 00 and carry 1.
    uint32_t len = std::max(aLen, bLen);
    Bn bns[2], sum;
    if (!Load(bns, {a, b}, {aLen, bLen}) || !BN_add(sum.get(), bns[0].get(), bns[1].get()) ||
        !sum.toBytesTruncated(out, len))
        return KV_ERR_NO_MEMORY;
    *carry = sum.numBytes() > len ? 1 : 0;
    return KV_OK;
}

// The value counts as a 4-byte operand, so out needs max(aLen, 4) bytes even when a is a single
// byte.
KvResult KvBnAddNum(const uint8_t *a, uint32_t aLen, uint32_t v, uint8_t *carry, uint8_t *out)
{
    uint8_t b[4];
    NumBytes(v, b);
    return KvBnAdd(a, aLen, b, 4, carry, out);
}

KvResult KvBnSub(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, uint8_t *borrow,
                 uint8_t *out)
{
    if (!Present(a, aLen) || !Present(b, bLen) || !borrow || !out)
        return KV_ERR_PARAM;
    uint32_t len = std::max(aLen, bLen);
    Bn bns[2], diff;
    if (!Load(bns, {a, b}, {aLen, bLen}) || !diff.ok())
        return KV_ERR_NO_MEMORY;
    // Decided before a is changed below, since borrow reports this comparison.
    bool below = BN_cmp(bns[0].get(), bns[1].get()) < 0;
    if (below) {
        // Wraps around: a + 256^L - b.
        Bn wrap;
        // Setting bit 8 * len of a fresh zero gives 256^len. On one byte, 05 - 07 becomes 261 - 7
        // = 254, so out is FE with borrow 1.
        if (!wrap.ok() || !BN_set_bit(wrap.get(), static_cast<int>(8 * len)) ||
            !BN_add(bns[0].get(), bns[0].get(), wrap.get()))
            return KV_ERR_NO_MEMORY;
    }
    if (!BN_sub(diff.get(), bns[0].get(), bns[1].get()) || !diff.toBytesTruncated(out, len))
        return KV_ERR_NO_MEMORY;
    *borrow = below ? 1 : 0;
    return KV_OK;
}

// As with KvBnAddNum, out needs max(aLen, 4) bytes.
KvResult KvBnSubNum(const uint8_t *a, uint32_t aLen, uint32_t v, uint8_t *borrow, uint8_t *out)
{
    uint8_t b[4];
    NumBytes(v, b);
    return KvBnSub(a, aLen, b, 4, borrow, out);
}

// The product fills aLen + bLen bytes, which it cannot exceed; 02 times 03 is written as 00 06.
KvResult KvBnMul(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, uint8_t *out)
{
    if (!Present(a, aLen) || !Present(b, bLen) || !out)
        return KV_ERR_PARAM;
    Bn bns[2], product;
    BnCtx ctx;
    if (!ctx.ok() || !Load(bns, {a, b}, {aLen, bLen}) || !product.ok() ||
        !BN_mul(product.get(), bns[0].get(), bns[1].get(), ctx.get()) || !product.toBytes(out, aLen + bLen))
        return KV_ERR_NO_MEMORY;
    return KV_OK;
}

// Writes aLen + 4 bytes, however small v is.
KvResult KvBnMulNum(const uint8_t *a, uint32_t aLen, uint32_t v, uint8_t *out)
{
    uint8_t b[4];
    NumBytes(v, b);
    return KvBnMul(a, aLen, b, 4, out);
}

// The quotient takes aLen bytes and the remainder bLen: 01 07 divided by 10 (263 by 16) gives 00
// 10 and 07.
KvResult KvBnDiv(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, uint8_t *quotient,
                 uint8_t *remainder)
{
    if (!Present(a, aLen) || !NonZero(b, bLen) || !quotient || !remainder)
        return KV_ERR_PARAM;
    Bn bns[2], q, r;
    BnCtx ctx;
    if (!ctx.ok() || !Load(bns, {a, b}, {aLen, bLen}) || !q.ok() || !r.ok() ||
        !BN_div(q.get(), r.get(), bns[0].get(), bns[1].get(), ctx.get()))
        return KV_ERR_NO_MEMORY;
    // The quotient never exceeds a, the remainder never exceeds b.
    if (!q.toBytes(quotient, aLen) || !r.toBytes(remainder, bLen))
        return KV_ERR_NO_MEMORY;
    return KV_OK;
}

// The remainder takes four bytes, and a v of 0 is rejected by KvBnDiv as a zero divisor.
KvResult KvBnDivNum(const uint8_t *a, uint32_t aLen, uint32_t v, uint8_t *quotient, uint8_t *remainder)
{
    uint8_t b[4];
    NumBytes(v, b);
    return KvBnDiv(a, aLen, b, 4, quotient, remainder);
}

// Writes mLen bytes whatever the length of a, so a short a comes out widened with zeros.
KvResult KvBnMod(const uint8_t *a, uint32_t aLen, const uint8_t *m, uint32_t mLen, uint8_t *out)
{
    if (!Present(a, aLen) || !NonZero(m, mLen) || !out)
        return KV_ERR_PARAM;
    Bn bns[2], r;
    BnCtx ctx;
    if (!ctx.ok() || !Load(bns, {a, m}, {aLen, mLen}) || !r.ok() ||
        !BN_nnmod(r.get(), bns[0].get(), bns[1].get(), ctx.get()) || !r.toBytes(out, mLen))
        return KV_ERR_NO_MEMORY;
    return KV_OK;
}

KvResult KvBnAddMod(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, const uint8_t *m,
                    uint32_t mLen, uint8_t *out)
{
    return ModOp(0, a, aLen, b, bLen, m, mLen, out);
}

KvResult KvBnSubMod(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, const uint8_t *m,
                    uint32_t mLen, uint8_t *out)
{
    return ModOp(1, a, aLen, b, bLen, m, mLen, out);
}

KvResult KvBnMulMod(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, const uint8_t *m,
                    uint32_t mLen, uint8_t *out)
{
    return ModOp(2, a, aLen, b, bLen, m, mLen, out);
}

KvResult KvBnExpMod(const uint8_t *a, uint32_t aLen, const uint8_t *e, uint32_t eLen, const uint8_t *m,
                    uint32_t mLen, uint8_t *out)
{
    // A zero base is refused, while a zero exponent is allowed as long as it has at least one
    // byte.
    if (!NonZero(a, aLen) || !Present(e, eLen) || !NonZero(m, mLen) || !out)
        return KV_ERR_PARAM;
    Bn bns[3], r;
    BnCtx ctx;
    if (!ctx.ok() || !Load(bns, {a, e, m}, {aLen, eLen, mLen}) || !r.ok())
        return KV_ERR_NO_MEMORY;
    int ok;
    // Montgomery arithmetic needs an odd modulus, hence the two paths.
    if (BN_is_odd(bns[2].get())) {
        bns[1].setConstTime();
        // The exponent may be a private key: Montgomery ladder in constant time.
        Bn base;
        ok = base.ok() && BN_nnmod(base.get(), bns[0].get(), bns[2].get(), ctx.get()) &&
             BN_mod_exp_mont_consttime(r.get(), base.get(), bns[1].get(), bns[2].get(), ctx.get(), nullptr);
    } else {
        // OpenSSL has no constant-time path for even moduli.
        ok = BN_mod_exp(r.get(), bns[0].get(), bns[1].get(), bns[2].get(), ctx.get());
    }
    if (!ok || !r.toBytes(out, mLen))
        return KV_ERR_NO_MEMORY;
    return KV_OK;
}

KvResult KvBnInvMod(const uint8_t *a, uint32_t aLen, const uint8_t *m, uint32_t mLen, uint8_t *out)
{
    if (!NonZero(a, aLen) || !NonZero(m, mLen) || !out)
        return KV_ERR_PARAM;
    Bn bns[2], g, r;
    BnCtx ctx;
    if (!ctx.ok() || !Load(bns, {a, m}, {aLen, mLen}) || !g.ok() || !r.ok())
        return KV_ERR_NO_MEMORY;
    // With m = 7, a = 3 gives 5, since 15 mod 7 is 1. With m = 6, a = 4 shares the factor 2 and
    // ends in KV_ERR_INVALID_DATA.
    const Inverse found = ModInverse(bns[0], bns[1], g, r, ctx);
    if (found != Inverse::kFound)
        return found == Inverse::kFailed ? KV_ERR_NO_MEMORY : KV_ERR_INVALID_DATA;
    if (!r.toBytes(out, mLen))
        return KV_ERR_NO_MEMORY;
    return KV_OK;
}

// Finds x and y with a * x - b * y = 1, and g, which is 1 on success; a larger common factor
// returns kNotCoprime and writes nothing. For a = 3 and b = 7, x is 5, y is (15 - 1) / 7 = 2 and g
// is 1. Both inputs and the three outputs are len bytes long.
KvResult KvBnGCD(const uint8_t *a, const uint8_t *b, uint32_t len, uint8_t *x, uint8_t *y, uint8_t *g)
{
    constexpr KvResult kNotCoprime = 7;
    if (!a || !b || !x || !y || !g || len == 0 || len > kMaxOperand)
        return KV_ERR_PARAM;
    Bn bns[2], gcd, inv, t;
    BnCtx ctx;
    if (!ctx.ok() || !Load(bns, {a, b}, {len, len}) || !gcd.ok() || !inv.ok() || !t.ok())
        return KV_ERR_NO_MEMORY;
    // b of 0 or 1 has no unsigned answer of this form.
    if (BN_is_zero(bns[1].get()) || BN_is_one(bns[1].get()))
        return kNotCoprime;
    const Inverse found = ModInverse(bns[0], bns[1], gcd, inv, ctx);
    if (found != Inverse::kFound)
        return found == Inverse::kFailed ? KV_ERR_NO_MEMORY : kNotCoprime;
    // y = (a·x - 1) / b, exact since a·x = 1 (mod b).
    if (!BN_mul(t.get(), bns[0].get(), inv.get(), ctx.get()) || !BN_sub_word(t.get(), 1) ||
        !BN_div(t.get(), nullptr, t.get(), bns[1].get(), ctx.get()))
        return KV_ERR_NO_MEMORY;
    // The results are staged so that the caller's buffers change only after all three conversions
    // succeed. y fits in len bytes because x is below b, which keeps y below a.
    std::vector<uint8_t> xb(len), yb(len), gb(len);
    if (!inv.toBytes(xb.data(), len) || !t.toBytes(yb.data(), len) || !gcd.toBytes(gb.data(), len))
        return KV_ERR_NO_MEMORY;
    memcpy(x, xb.data(), len);
    memcpy(y, yb.data(), len);
    memcpy(g, gb.data(), len);
    return KV_OK;
}

KvResult KvBnXor(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, uint8_t *out)
{
    if (!Present(a, aLen) || !Present(b, bLen) || !out)
        return KV_ERR_PARAM;
    uint32_t len = std::max(aLen, bLen);
    // Both operands are aligned at their last byte and the shorter one counts as zero-extended: 01
    // 02 03 with FF gives 01 02 FC.
    std::vector<uint8_t> r(len, 0);
    for (uint32_t i = 0; i < aLen; ++i)
        r[len - aLen + i] = a[i];
    for (uint32_t i = 0; i < bLen; ++i)
        r[len - bLen + i] ^= b[i];
    memcpy(out, r.data(), len);
    return KV_OK;
}

// The return value is an ordering and not a status: 1 when a is larger, 0 when equal, 0xFFFFFFFF
// when a is smaller.
KvResult KvBnCmp(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen)
{
    bool haveA = a && aLen != 0, haveB = b && bLen != 0;
    // A missing operand ranks below a present one, even one whose value is zero; two missing
    // operands are equal.
    if (!haveA || !haveB)
        return haveA ? 1u : haveB ? 0xFFFFFFFFu : 0u;
    // Skip leading zeros, then compare lengths and bytes.
    while (aLen > 1 && *a == 0) {
        // The loop keeps at least one byte, so zeros of different lengths both end as a single 00
        // and compare equal.
        ++a;
        --aLen;
    }
    while (bLen > 1 && *b == 0) {
        ++b;
        --bLen;
    }
    // Without leading zeros the longer number is the larger: 00 01 00 against 02 becomes two bytes
    // against one.
    if (aLen != bLen)
        return aLen > bLen ? 1u : 0xFFFFFFFFu;
    int c = memcmp(a, b, aLen);
    return c > 0 ? 1u : c < 0 ? 0xFFFFFFFFu : 0u;
}

uint32_t KvBnIsZero(const uint8_t *a, uint32_t aLen)
{
    if (!a || aLen == 0)
        return 1;
    // ORs the whole string together instead of stopping at the first non-zero byte, so the running
    // time does not tell where that byte is.
    uint8_t acc = 0;
    for (uint32_t i = 0; i < aLen; ++i)
        acc |= a[i];
    return acc == 0 ? 1 : 0;
}

// Gives the same answers as KvBnIsZero, with null or empty input counting as zero.
uint32_t mrBnIsZero(const uint8_t *a, uint32_t len)
{
    if (len == 0)
        return 1;
    return a ? KvBnIsZero(a, len) : 1;
}

} // extern "C"
