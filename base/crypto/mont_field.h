// Prime fields in Montgomery form over a fixed number of 64-bit limbs.
//
// MontModulus<N> holds an odd modulus p < 2^(64N) with its constants
// (R^2 mod p, R mod p, -p^-1 mod 2^64, R = 2^(64N)); it can be built at
// compile time from limbs or at run time from big-endian bytes.
// MontField<N> does the arithmetic on elements kept in Montgomery form
// (a·R mod p, little-endian limbs). Every operation is constant-time in the
// element values: no branch or memory index depends on them; only the
// public exponent of pow() steers control flow. Nothing allocates.
#ifndef KV_CRYPTO_MONT_FIELD_H
#define KV_CRYPTO_MONT_FIELD_H

#include <array>
#include <cstddef>
#include <cstdint>

// Limb loops have a compile-time trip count; unrolling them removes the
// loop overhead that otherwise dominates the field arithmetic.
#define KV_MONT_UNROLL _Pragma("GCC unroll 16")

namespace kv::crypto {

using u128 = unsigned __int128;

template <size_t N> struct MontModulus {
    static_assert(N >= 2, "at least two limbs");
    uint64_t p[N] = {};
    uint64_t rr[N] = {};  // R^2 mod p
    uint64_t one[N] = {}; // R mod p
    uint64_t n0 = 0;      // -p^-1 mod 2^64
    uint32_t bits = 0;    // bit length of p

    // p as little-endian limbs; p must be odd and greater than 1.
    static constexpr MontModulus FromLimbs(const uint64_t (&limbs)[N])
    {
        MontModulus m;
        for (size_t i = 0; i < N; ++i)
            m.p[i] = limbs[i];
        m.complete();
        return m;
    }

    // p as big-endian bytes (leading zeros allowed). False when p is even,
    // 1 or 0, or does not fit N limbs.
    bool FromBytes(const uint8_t *be, size_t len)
    {
        uint64_t limbs[N] = {};
        for (size_t i = 0; i < len; ++i) {
            size_t bitPos = (len - 1 - i) * 8;
            if (bitPos >= 64 * N) {
                if (be[i] != 0)
                    return false;
                continue;
            }
            limbs[bitPos / 64] |= static_cast<uint64_t>(be[i]) << (bitPos % 64);
        }
        if ((limbs[0] & 1) == 0)
            return false;
        bool greaterThanOne = limbs[0] > 1;
        for (size_t i = 1; i < N; ++i)
            greaterThanOne = greaterThanOne || limbs[i] != 0;
        if (!greaterThanOne)
            return false;
        for (size_t i = 0; i < N; ++i)
            p[i] = limbs[i];
        complete();
        return true;
    }

private:
    constexpr void complete()
    {
        // Newton iteration doubles the correct low bits of p^-1 each step.
        uint64_t inv = p[0];
        for (int i = 0; i < 6; ++i)
            inv *= 2 - p[0] * inv;
        n0 = 0 - inv;

        bits = 0;
        for (size_t i = N; i-- > 0;) {
            if (p[i] != 0) {
                uint64_t w = p[i];
                uint32_t b = 0;
                while (w) {
                    ++b;
                    w >>= 1;
                }
                bits = static_cast<uint32_t>(64 * i) + b;
                break;
            }
        }

        // R mod p and R^2 mod p by repeated doubling of 1.
        uint64_t x[N] = {};
        x[0] = 1;
        for (size_t i = 0; i < 128 * N; ++i) {
            doubleMod(x);
            if (i + 1 == 64 * N)
                for (size_t j = 0; j < N; ++j)
                    one[j] = x[j];
        }
        for (size_t j = 0; j < N; ++j)
            rr[j] = x[j];
    }

    // x = 2x mod p for x < p (run only on public constants).
    constexpr void doubleMod(uint64_t (&x)[N]) const
    {
        uint64_t carry = 0;
        for (size_t j = 0; j < N; ++j) {
            uint64_t top = x[j] >> 63;
            x[j] = (x[j] << 1) | carry;
            carry = top;
        }
        uint64_t d[N] = {};
        uint64_t borrow = 0;
        for (size_t j = 0; j < N; ++j) {
            u128 s = static_cast<u128>(x[j]) - p[j] - borrow;
            d[j] = static_cast<uint64_t>(s);
            borrow = static_cast<uint64_t>(s >> 64) & 1;
        }
        if (carry || !borrow)
            for (size_t j = 0; j < N; ++j)
                x[j] = d[j];
    }
};

template <size_t N> class MontField {
public:
    static constexpr size_t kLimbs = N;
    using Elem = std::array<uint64_t, N>;

    // The field keeps a reference: the modulus must outlive it.
    constexpr explicit MontField(const MontModulus<N> &m) : m_(m) {}

    const MontModulus<N> &modulus() const { return m_; }
    // Bytes needed for a canonical value.
    size_t byteLen() const { return (m_.bits + 7) / 8; }

    Elem zero() const { return Elem{}; }
    Elem one() const
    {
        Elem r;
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i)
            r[i] = m_.one[i];
        return r;
    }

    // ---- Masks and selection (all-ones = true) ----

    static uint64_t isZeroMask(const Elem &a)
    {
        uint64_t acc = 0;
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i)
            acc |= a[i];
        return ZeroWordMask(acc);
    }
    static uint64_t equalMask(const Elem &a, const Elem &b)
    {
        uint64_t acc = 0;
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i)
            acc |= a[i] ^ b[i];
        return ZeroWordMask(acc);
    }
    static bool isZero(const Elem &a) { return isZeroMask(a) != 0; }
    static bool equal(const Elem &a, const Elem &b) { return equalMask(a, b) != 0; }

    // r = mask ? a : b
    static void select(Elem &r, const Elem &a, const Elem &b, uint64_t mask)
    {
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i)
            r[i] = (a[i] & mask) | (b[i] & ~mask);
    }
    // Exchanges a and b when mask is all-ones.
    static void cswap(Elem &a, Elem &b, uint64_t mask)
    {
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i) {
            uint64_t t = (a[i] ^ b[i]) & mask;
            a[i] ^= t;
            b[i] ^= t;
        }
    }

    // ---- Arithmetic ----

    void add(Elem &r, const Elem &a, const Elem &b) const
    {
        uint64_t sum[N];
        uint64_t carry = 0;
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i) {
            u128 s = static_cast<u128>(a[i]) + b[i] + carry;
            sum[i] = static_cast<uint64_t>(s);
            carry = static_cast<uint64_t>(s >> 64);
        }
        reduceOnce(r, sum, carry);
    }

    void sub(Elem &r, const Elem &a, const Elem &b) const
    {
        uint64_t diff[N];
        uint64_t borrow = 0;
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i) {
            u128 s = static_cast<u128>(a[i]) - b[i] - borrow;
            diff[i] = static_cast<uint64_t>(s);
            borrow = static_cast<uint64_t>(s >> 64) & 1;
        }
        uint64_t mask = 0 - borrow;
        uint64_t carry = 0;
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i) {
            u128 s = static_cast<u128>(diff[i]) + (m_.p[i] & mask) + carry;
            r[i] = static_cast<uint64_t>(s);
            carry = static_cast<uint64_t>(s >> 64);
        }
    }

    void neg(Elem &r, const Elem &a) const { sub(r, zero(), a); }
    void dbl(Elem &r, const Elem &a) const { add(r, a, a); }

    // r = a·b·R^-1 mod p (word-by-word Montgomery multiplication).
    void mul(Elem &r, const Elem &a, const Elem &b) const
    {
        uint64_t t[N + 2] = {};
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i) {
            uint64_t c = 0;
            KV_MONT_UNROLL
            for (size_t j = 0; j < N; ++j) {
                u128 s = static_cast<u128>(a[j]) * b[i] + t[j] + c;
                t[j] = static_cast<uint64_t>(s);
                c = static_cast<uint64_t>(s >> 64);
            }
            u128 s = static_cast<u128>(t[N]) + c;
            t[N] = static_cast<uint64_t>(s);
            t[N + 1] = static_cast<uint64_t>(s >> 64);

            uint64_t m = t[0] * m_.n0;
            s = static_cast<u128>(m) * m_.p[0] + t[0];
            c = static_cast<uint64_t>(s >> 64);
            KV_MONT_UNROLL
            for (size_t j = 1; j < N; ++j) {
                s = static_cast<u128>(m) * m_.p[j] + t[j] + c;
                t[j - 1] = static_cast<uint64_t>(s);
                c = static_cast<uint64_t>(s >> 64);
            }
            s = static_cast<u128>(t[N]) + c;
            t[N - 1] = static_cast<uint64_t>(s);
            t[N] = t[N + 1] + static_cast<uint64_t>(s >> 64);
        }
        reduceOnce(r, t, t[N]);
    }

    // r = a^2·R^-1 mod p: each cross product once, doubled, plus the
    // squares, then Montgomery reduction of the double-width result.
    void sqr(Elem &r, const Elem &a) const
    {
        uint64_t t[2 * N] = {};
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i) {
            uint64_t c = 0;
            KV_MONT_UNROLL
            for (size_t j = i + 1; j < N; ++j) {
                u128 s = static_cast<u128>(a[i]) * a[j] + t[i + j] + c;
                t[i + j] = static_cast<uint64_t>(s);
                c = static_cast<uint64_t>(s >> 64);
            }
            t[i + N] = c;
        }
        KV_MONT_UNROLL
        for (size_t i = 2 * N - 1; i > 0; --i)
            t[i] = (t[i] << 1) | (t[i - 1] >> 63);
        t[0] <<= 1;
        uint64_t c = 0;
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i) {
            u128 s = static_cast<u128>(a[i]) * a[i] + t[2 * i] + c;
            t[2 * i] = static_cast<uint64_t>(s);
            s = static_cast<u128>(t[2 * i + 1]) + static_cast<uint64_t>(s >> 64);
            t[2 * i + 1] = static_cast<uint64_t>(s);
            c = static_cast<uint64_t>(s >> 64);
        }
        uint64_t top = 0;
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i) {
            uint64_t m = t[i] * m_.n0;
            uint64_t carry = 0;
            KV_MONT_UNROLL
            for (size_t j = 0; j < N; ++j) {
                u128 s = static_cast<u128>(m) * m_.p[j] + t[i + j] + carry;
                t[i + j] = static_cast<uint64_t>(s);
                carry = static_cast<uint64_t>(s >> 64);
            }
            u128 s = static_cast<u128>(t[i + N]) + carry + top;
            t[i + N] = static_cast<uint64_t>(s);
            top = static_cast<uint64_t>(s >> 64);
        }
        reduceOnce(r, t + N, top);
    }

    // r = a^e for a public exponent given as little-endian limbs
    // (fixed 4-bit windows: the pattern of operations depends on e only).
    void pow(Elem &r, const Elem &a, const uint64_t *e, size_t eLimbs) const
    {
        Elem table[16];
        table[0] = one();
        table[1] = a;
        KV_MONT_UNROLL
        for (size_t i = 2; i < 16; ++i)
            mul(table[i], table[i - 1], a);
        Elem acc = one();
        bool started = false;
        for (size_t w = eLimbs * 16; w-- > 0;) {
            unsigned digit = static_cast<unsigned>(e[w / 16] >> ((w % 16) * 4)) & 15;
            if (started)
                for (int k = 0; k < 4; ++k)
                    sqr(acc, acc);
            if (digit != 0) {
                mul(acc, acc, table[digit]);
                started = true;
            }
        }
        r = acc;
    }

    // r = a^-1 (a^(p-2), p prime); the inverse of 0 comes out as 0.
    void inv(Elem &r, const Elem &a) const
    {
        uint64_t e[N];
        uint64_t borrow = 2;
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i) {
            u128 s = static_cast<u128>(m_.p[i]) - borrow;
            e[i] = static_cast<uint64_t>(s);
            borrow = static_cast<uint64_t>(s >> 64) & 1;
        }
        pow(r, a, e, N);
    }

    // ---- Conversions ----

    // Plain little-endian limbs (any value below 2^(64N)) into Montgomery
    // form; values at or above p are reduced.
    void toMont(Elem &r, const Elem &plain) const
    {
        Elem rr;
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i)
            rr[i] = m_.rr[i];
        mul(r, plain, rr);
    }
    // Montgomery form back to the canonical value in [0, p).
    void fromMont(Elem &plain, const Elem &a) const
    {
        Elem unit{};
        unit[0] = 1;
        mul(plain, a, unit);
    }
    void fromUint(Elem &r, uint64_t v) const
    {
        Elem plain{};
        plain[0] = v;
        toMont(r, plain);
    }

    // Big-endian bytes (len <= 8N) to plain limbs, without reduction.
    static void LimbsFromBytes(Elem &plain, const uint8_t *be, size_t len)
    {
        plain = Elem{};
        KV_MONT_UNROLL
        for (size_t i = 0; i < len; ++i) {
            size_t bitPos = (len - 1 - i) * 8;
            plain[bitPos / 64] |= static_cast<uint64_t>(be[i]) << (bitPos % 64);
        }
    }
    // Plain limbs to len big-endian bytes (the low len bytes of the value).
    static void LimbsToBytes(uint8_t *be, size_t len, const Elem &plain)
    {
        KV_MONT_UNROLL
        for (size_t i = 0; i < len; ++i) {
            size_t bitPos = (len - 1 - i) * 8;
            be[i] = bitPos < 64 * N ? static_cast<uint8_t>(plain[bitPos / 64] >> (bitPos % 64)) : 0;
        }
    }
    // All-ones when the plain value is below p.
    uint64_t lessThanModulusMask(const Elem &plain) const
    {
        uint64_t borrow = 0;
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i) {
            u128 s = static_cast<u128>(plain[i]) - m_.p[i] - borrow;
            borrow = static_cast<uint64_t>(s >> 64) & 1;
        }
        return 0 - borrow;
    }

    // Big-endian bytes (len <= 8N) into Montgomery form; false (r untouched)
    // when the value is not below p.
    bool fromBytes(Elem &r, const uint8_t *be, size_t len) const
    {
        Elem plain;
        LimbsFromBytes(plain, be, len);
        if (!lessThanModulusMask(plain))
            return false;
        toMont(r, plain);
        return true;
    }
    // Big-endian bytes (len <= 8N) into Montgomery form, reduced mod p.
    void fromBytesReduce(Elem &r, const uint8_t *be, size_t len) const
    {
        Elem plain;
        LimbsFromBytes(plain, be, len);
        toMont(r, plain);
    }
    // Canonical value as len big-endian bytes, zero-filled on the left.
    void toBytes(uint8_t *be, size_t len, const Elem &a) const
    {
        Elem plain;
        fromMont(plain, a);
        LimbsToBytes(be, len, plain);
    }

private:
    static uint64_t ZeroWordMask(uint64_t w)
    {
        // (w | -w) has its top bit set exactly when w != 0.
        return ((w | (0 - w)) >> 63) - 1;
    }

    // r = x - p when x (N limbs plus the top word hi) is at least p, else x;
    // x must be below 2p, so hi is 0 or 1.
    void reduceOnce(Elem &r, const uint64_t *x, uint64_t hi) const
    {
        uint64_t d[N];
        uint64_t borrow = 0;
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i) {
            u128 s = static_cast<u128>(x[i]) - m_.p[i] - borrow;
            d[i] = static_cast<uint64_t>(s);
            borrow = static_cast<uint64_t>(s >> 64) & 1;
        }
        // x < p exactly when the subtraction borrows past the top word.
        uint64_t keep = 0 - (borrow & (hi ^ 1));
        KV_MONT_UNROLL
        for (size_t i = 0; i < N; ++i)
            r[i] = (x[i] & keep) | (d[i] & ~keep);
    }

    const MontModulus<N> &m_;
};

} // namespace kv::crypto

#endif
