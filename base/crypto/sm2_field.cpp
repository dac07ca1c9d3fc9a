// Products of the SM2 prime and order fields (see sm2_field.h), the portable
// code and the choice of implementation.
#include "crypto/sm2_field.h"

#include "crypto/alg_cpu_features.h"
#include "kvbase/kv_common.h"

namespace kv::crypto {
namespace sm2field {
namespace {

using u64 = uint64_t;

// t = a·b, eight words.
inline void MulWide(u64 (&t)[8], const Elem &a, const Elem &b)
{
    KV_MONT_UNROLL
    for (size_t i = 0; i < 8; ++i)
        t[i] = 0;
    KV_MONT_UNROLL
    for (size_t i = 0; i < 4; ++i) {
        u64 c = 0;
        KV_MONT_UNROLL
        for (size_t j = 0; j < 4; ++j) {
            u128 s = static_cast<u128>(a[j]) * b[i] + t[i + j] + c;
            t[i + j] = static_cast<u64>(s);
            c = static_cast<u64>(s >> 64);
        }
        t[i + 4] = c;
    }
}

// t = a^2, eight words: each cross product once, doubled, plus the squares.
inline void SqrWide(u64 (&t)[8], const Elem &a)
{
    KV_MONT_UNROLL
    for (size_t i = 0; i < 8; ++i)
        t[i] = 0;
    KV_MONT_UNROLL
    for (size_t i = 0; i < 3; ++i) {
        u64 c = 0;
        KV_MONT_UNROLL
        for (size_t j = i + 1; j < 4; ++j) {
            u128 s = static_cast<u128>(a[i]) * a[j] + t[i + j] + c;
            t[i + j] = static_cast<u64>(s);
            c = static_cast<u64>(s >> 64);
        }
        t[i + 4] = c;
    }
    t[7] = t[6] >> 63;
    KV_MONT_UNROLL
    for (size_t i = 6; i > 0; --i)
        t[i] = (t[i] << 1) | (t[i - 1] >> 63);
    t[0] <<= 1;
    u64 c = 0;
    KV_MONT_UNROLL
    for (size_t i = 0; i < 4; ++i) {
        u128 s = static_cast<u128>(a[i]) * a[i] + t[2 * i] + c;
        t[2 * i] = static_cast<u64>(s);
        s = static_cast<u128>(t[2 * i + 1]) + static_cast<u64>(s >> 64);
        t[2 * i + 1] = static_cast<u64>(s);
        c = static_cast<u64>(s >> 64);
    }
}

// r = x - m when x (four words and the top word hi, x < 2m) is at least m,
// else x; selected by mask.
inline void ReduceOnce(Elem &r, const u64 *x, u64 hi, const u64 (&m)[4])
{
    u64 d[4];
    u64 borrow = 0;
    KV_MONT_UNROLL
    for (size_t i = 0; i < 4; ++i) {
        u128 s = static_cast<u128>(x[i]) - m[i] - borrow;
        d[i] = static_cast<u64>(s);
        borrow = static_cast<u64>(s >> 64) & 1;
    }
    u64 keep = 0 - (borrow & (hi ^ 1));
    KV_MONT_UNROLL
    for (size_t i = 0; i < 4; ++i)
        r[i] = (x[i] & keep) | (d[i] & ~keep);
}

// r = t·2^-256 mod p for t < p·2^256. One step per low word: with m the
// word (p = -1 mod 2^64), t + m·p ends in a zero word, and
// (t + m·p) / 2^64 = t / 2^64 + m·(2^192 - 2^160 - 2^32 + 1), where the
// added value is [m, 0, 0, m] - [m << 32, m >> 32, m << 32, m >> 32] and
// never negative. After the four steps on the low half the running value is
// at most p; the high half is below p, so one subtraction finishes.
inline void RedcPrime(Elem &r, const u64 (&t)[8])
{
    u64 w0 = t[0], w1 = t[1], w2 = t[2], w3 = t[3];
    KV_MONT_UNROLL
    for (int step = 0; step < 4; ++step) {
        u64 m = w0, lo = m << 32, hi = m >> 32;
        u128 s = static_cast<u128>(m) - lo;
        u64 d0 = static_cast<u64>(s);
        s = static_cast<u128>(0) - hi - (static_cast<u64>(s >> 64) & 1);
        u64 d1 = static_cast<u64>(s);
        s = static_cast<u128>(0) - lo - (static_cast<u64>(s >> 64) & 1);
        u64 d2 = static_cast<u64>(s);
        u64 d3 = m - hi - (static_cast<u64>(s >> 64) & 1);
        s = static_cast<u128>(w1) + d0;
        w0 = static_cast<u64>(s);
        s = static_cast<u128>(w2) + d1 + static_cast<u64>(s >> 64);
        w1 = static_cast<u64>(s);
        s = static_cast<u128>(w3) + d2 + static_cast<u64>(s >> 64);
        w2 = static_cast<u64>(s);
        w3 = d3 + static_cast<u64>(s >> 64);
    }
    u64 sum[4];
    u128 s = static_cast<u128>(t[4]) + w0;
    sum[0] = static_cast<u64>(s);
    s = static_cast<u128>(t[5]) + w1 + static_cast<u64>(s >> 64);
    sum[1] = static_cast<u64>(s);
    s = static_cast<u128>(t[6]) + w2 + static_cast<u64>(s >> 64);
    sum[2] = static_cast<u64>(s);
    s = static_cast<u128>(t[7]) + w3 + static_cast<u64>(s >> 64);
    sum[3] = static_cast<u64>(s);
    ReduceOnce(r, sum, static_cast<u64>(s >> 64), kPrime.p);
}

// Word-by-word Montgomery product with n and -n^-1 mod 2^64 as constants.
inline void MulOrder(Elem &r, const Elem &a, const Elem &b)
{
    constexpr u64 n0 = kOrder.n0;
    u64 t[6] = {};
    KV_MONT_UNROLL
    for (size_t i = 0; i < 4; ++i) {
        u64 c = 0;
        KV_MONT_UNROLL
        for (size_t j = 0; j < 4; ++j) {
            u128 s = static_cast<u128>(a[j]) * b[i] + t[j] + c;
            t[j] = static_cast<u64>(s);
            c = static_cast<u64>(s >> 64);
        }
        u128 s = static_cast<u128>(t[4]) + c;
        t[4] = static_cast<u64>(s);
        t[5] = static_cast<u64>(s >> 64);

        u64 m = t[0] * n0;
        s = static_cast<u128>(m) * kOrder.p[0] + t[0];
        c = static_cast<u64>(s >> 64);
        KV_MONT_UNROLL
        for (size_t j = 1; j < 4; ++j) {
            s = static_cast<u128>(m) * kOrder.p[j] + t[j] + c;
            t[j - 1] = static_cast<u64>(s);
            c = static_cast<u64>(s >> 64);
        }
        s = static_cast<u128>(t[4]) + c;
        t[3] = static_cast<u64>(s);
        t[4] = t[5] + static_cast<u64>(s >> 64);
    }
    ReduceOnce(r, t, t[4], kOrder.p);
}

bool PickMulx()
{
#if defined(KV_SM2_HAVE_MULX_PATH)
    return HasBmi2() && HasAdx();
#else
    return false;
#endif
}

} // namespace

bool g_mulx = PickMulx();

void MulPrimePortable(Elem &r, const Elem &a, const Elem &b)
{
    u64 t[8];
    MulWide(t, a, b);
    RedcPrime(r, t);
}

void SqrPrimePortable(Elem &r, const Elem &a)
{
    u64 t[8];
    SqrWide(t, a);
    RedcPrime(r, t);
}

void MulOrderPortable(Elem &r, const Elem &a, const Elem &b) { MulOrder(r, a, b); }

#if defined(KV_SM2_HAVE_MULX_PATH)
namespace {

using Word = unsigned long long;

// The rows of the interleaved products. T0..T4 hold the running value
// (below 2^320), T5 is free. First T += a·b[i] with mulx and the two
// independent carry chains of adox (OF) and adcx (CF); "xorl" on T5 clears
// it and both flags at once; the zero word added to close a carry chain sits
// behind the pointer z. Then a reduction step adds a multiple of the modulus
// that leaves T0 zero, so the value moves to T1..T5.
#define KV_SM2_MULX_ACCUMULATE(BI, T0, T1, T2, T3, T4, T5) \
    "xorl %k[" T5 "], %k[" T5 "]\n\t"                      \
    "movq " BI ", %%rdx\n\t"                               \
    "mulxq 0(%[a]), %[lo], %[hi]\n\t"                      \
    "adoxq %[lo], %[" T0 "]\n\t"                           \
    "adcxq %[hi], %[" T1 "]\n\t"                           \
    "mulxq 8(%[a]), %[lo], %[hi]\n\t"                      \
    "adoxq %[lo], %[" T1 "]\n\t"                           \
    "adcxq %[hi], %[" T2 "]\n\t"                           \
    "mulxq 16(%[a]), %[lo], %[hi]\n\t"                     \
    "adoxq %[lo], %[" T2 "]\n\t"                           \
    "adcxq %[hi], %[" T3 "]\n\t"                           \
    "mulxq 24(%[a]), %[lo], %[hi]\n\t"                     \
    "adoxq %[lo], %[" T3 "]\n\t"                           \
    "adcxq %[hi], %[" T4 "]\n\t"                           \
    "adcxq (%[z]), %[" T5 "]\n\t"                          \
    "adoxq (%[z]), %[" T4 "]\n\t"                          \
    "adoxq (%[z]), %[" T5 "]\n\t"

// Prime step, m = T0: T += m·p as [m, 0, 0, m] - [m << 32, m >> 32,
// m << 32, m >> 32] from word one on.
#define KV_SM2_MULX_ROW(BI, T0, T1, T2, T3, T4, T5)    \
    KV_SM2_MULX_ACCUMULATE(BI, T0, T1, T2, T3, T4, T5) \
    "movq %[" T0 "], %[lo]\n\t"                        \
    "shlq $32, %[lo]\n\t"                              \
    "movq %[" T0 "], %[hi]\n\t"                        \
    "shrq $32, %[hi]\n\t"                              \
    "addq %[" T0 "], %[" T1 "]\n\t"                    \
    "adcq $0, %[" T2 "]\n\t"                           \
    "adcq $0, %[" T3 "]\n\t"                           \
    "adcq %[" T0 "], %[" T4 "]\n\t"                    \
    "adcq $0, %[" T5 "]\n\t"                           \
    "subq %[lo], %[" T1 "]\n\t"                        \
    "sbbq %[hi], %[" T2 "]\n\t"                        \
    "sbbq %[lo], %[" T3 "]\n\t"                        \
    "sbbq %[hi], %[" T4 "]\n\t"                        \
    "sbbq $0, %[" T5 "]\n\t"

// Order step, m = T0·(-n^-1) mod 2^64. The top half of n is 2^128 - 2^96 -
// 1, so m·n = m·(n mod 2^128) + m·2^256 - m·2^224 - m·2^128: two products
// and shifts. The products and m·2^256 go in on the two carry chains, then
// m at word two, m << 32 at word three and m >> 32 at word four come off.
#define KV_SM2_MULX_ORDER_ROW(BI, T0, T1, T2, T3, T4, T5) \
    KV_SM2_MULX_ACCUMULATE(BI, T0, T1, T2, T3, T4, T5)    \
    "movq %[" T0 "], %%rdx\n\t"                           \
    "imulq %[n0], %%rdx\n\t"                              \
    "xorl %k[lo], %k[lo]\n\t"                             \
    "mulxq %[nw0], %[lo], %[hi]\n\t"                      \
    "adcxq %[lo], %[" T0 "]\n\t"                          \
    "adoxq %[hi], %[" T1 "]\n\t"                          \
    "mulxq %[nw1], %[lo], %[hi]\n\t"                      \
    "adcxq %[lo], %[" T1 "]\n\t"                          \
    "adoxq %[hi], %[" T2 "]\n\t"                          \
    "adcxq (%[z]), %[" T2 "]\n\t"                         \
    "adoxq (%[z]), %[" T3 "]\n\t"                         \
    "adcxq (%[z]), %[" T3 "]\n\t"                         \
    "adoxq %%rdx, %[" T4 "]\n\t"                          \
    "adcxq (%[z]), %[" T4 "]\n\t"                         \
    "adoxq (%[z]), %[" T5 "]\n\t"                         \
    "adcxq (%[z]), %[" T5 "]\n\t"                         \
    "movq %%rdx, %[lo]\n\t"                               \
    "shlq $32, %[lo]\n\t"                                 \
    "movq %%rdx, %[hi]\n\t"                               \
    "shrq $32, %[hi]\n\t"                                 \
    "subq %%rdx, %[" T2 "]\n\t"                           \
    "sbbq %[lo], %[" T3 "]\n\t"                           \
    "sbbq %[hi], %[" T4 "]\n\t"                           \
    "sbbq $0, %[" T5 "]\n\t"

const u64 kZeroWord = 0;

// r = x - m when x (four words and the top word hi, x < 2m) is at least m,
// else x; the choice is a cmov, not a branch.
inline void SubtractIfAbove(Elem &r, Word x0, Word x1, Word x2, Word x3, Word hi, const u64 (&m)[4])
{
    Word d0 = x0, d1 = x1, d2 = x2, d3 = x3;
    __asm__("subq %[m0], %[d0]\n\t"
            "sbbq %[m1], %[d1]\n\t"
            "sbbq %[m2], %[d2]\n\t"
            "sbbq %[m3], %[d3]\n\t"
            "sbbq $0, %[hi]\n\t"
            // Borrow: x was below p, keep it.
            "cmovcq %[x0], %[d0]\n\t"
            "cmovcq %[x1], %[d1]\n\t"
            "cmovcq %[x2], %[d2]\n\t"
            "cmovcq %[x3], %[d3]\n\t"
            : [d0] "+&r"(d0), [d1] "+&r"(d1), [d2] "+&r"(d2), [d3] "+&r"(d3), [hi] "+&r"(hi)
            : [x0] "r"(x0), [x1] "r"(x1), [x2] "r"(x2), [x3] "r"(x3), [m0] "m"(m[0]), [m1] "m"(m[1]),
              [m2] "m"(m[2]), [m3] "m"(m[3])
            : "cc");
    r[0] = d0;
    r[1] = d1;
    r[2] = d2;
    r[3] = d3;
}

} // namespace

void MulPrimeMulx(Elem &r, const Elem &a, const Elem &b)
{
    Word t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5, lo, hi;
    __asm__(KV_SM2_MULX_ROW("0(%[b])", "t0", "t1", "t2", "t3", "t4", "t5")
                KV_SM2_MULX_ROW("8(%[b])", "t1", "t2", "t3", "t4", "t5", "t0")
                    KV_SM2_MULX_ROW("16(%[b])", "t2", "t3", "t4", "t5", "t0", "t1")
                        KV_SM2_MULX_ROW("24(%[b])", "t3", "t4", "t5", "t0", "t1", "t2")
            : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [t4] "+&r"(t4), [t5] "=&r"(t5),
              [lo] "=&r"(lo), [hi] "=&r"(hi)
            // Limbs are read through one pointer register each, so the block
            // fits the register file wherever it is inlined; the "m" operands
            // tell the compiler which memory that is.
            : [a] "r"(a.data()), [b] "r"(b.data()), "m"(a), "m"(b), [z] "r"(&kZeroWord), "m"(kZeroWord)
            : "rdx", "cc");
    // After four rows the value sits in t4, t5, t0, t1 with its top word in t2.
    SubtractIfAbove(r, t4, t5, t0, t1, t2, kPrime.p);
}

// One reduction step on the low half: with m = W0, the window W0..W3 becomes
// W1, W2, W3, W0 holding (W + m·p) / 2^64 (the value stays below 2^256).
#define KV_SM2_REDUCE_STEP(W0, W1, W2, W3) \
    "movq %[" W0 "], %[lo]\n\t"            \
    "shlq $32, %[lo]\n\t"                  \
    "movq %[" W0 "], %[hi]\n\t"            \
    "shrq $32, %[hi]\n\t"                  \
    "addq %[" W0 "], %[" W1 "]\n\t"        \
    "adcq $0, %[" W2 "]\n\t"               \
    "adcq $0, %[" W3 "]\n\t"               \
    "adcq $0, %[" W0 "]\n\t"               \
    "subq %[lo], %[" W1 "]\n\t"            \
    "sbbq %[hi], %[" W2 "]\n\t"            \
    "sbbq %[lo], %[" W3 "]\n\t"            \
    "sbbq %[hi], %[" W0 "]\n\t"

// a^2: the six cross products once, doubled, plus the four squares, then
// the four reduction steps on the low half added to the high half.
void SqrPrimeMulx(Elem &r, const Elem &a)
{
    Word t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    __asm__("movq 0(%[a]), %%rdx\n\t"
            "mulxq 8(%[a]), %[t1], %[t2]\n\t"
            "mulxq 16(%[a]), %[lo], %[t3]\n\t"
            "addq %[lo], %[t2]\n\t"
            "mulxq 24(%[a]), %[lo], %[t4]\n\t"
            "adcq %[lo], %[t3]\n\t"
            "adcq $0, %[t4]\n\t"
            "movq 8(%[a]), %%rdx\n\t"
            "xorl %k[t5], %k[t5]\n\t"
            "mulxq 16(%[a]), %[lo], %[hi]\n\t"
            "adoxq %[lo], %[t3]\n\t"
            "adcxq %[hi], %[t4]\n\t"
            "mulxq 24(%[a]), %[lo], %[hi]\n\t"
            "adoxq %[lo], %[t4]\n\t"
            "adcxq %[hi], %[t5]\n\t"
            "adoxq (%[z]), %[t5]\n\t"
            "movq 16(%[a]), %%rdx\n\t"
            "mulxq 24(%[a]), %[lo], %[t6]\n\t"
            "addq %[lo], %[t5]\n\t"
            "adcq $0, %[t6]\n\t"
            // Double the cross products.
            "xorl %k[t7], %k[t7]\n\t"
            "addq %[t1], %[t1]\n\t"
            "adcq %[t2], %[t2]\n\t"
            "adcq %[t3], %[t3]\n\t"
            "adcq %[t4], %[t4]\n\t"
            "adcq %[t5], %[t5]\n\t"
            "adcq %[t6], %[t6]\n\t"
            "adcq $0, %[t7]\n\t"
            // Add the squares (mulx and mov leave the flags alone).
            "movq 0(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[t0], %[hi]\n\t"
            "addq %[hi], %[t1]\n\t"
            "movq 8(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[lo], %[hi]\n\t"
            "adcq %[lo], %[t2]\n\t"
            "adcq %[hi], %[t3]\n\t"
            "movq 16(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[lo], %[hi]\n\t"
            "adcq %[lo], %[t4]\n\t"
            "adcq %[hi], %[t5]\n\t"
            "movq 24(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[lo], %[hi]\n\t"
            "adcq %[lo], %[t6]\n\t"
            "adcq %[hi], %[t7]\n\t" KV_SM2_REDUCE_STEP("t0", "t1", "t2", "t3")
                KV_SM2_REDUCE_STEP("t1", "t2", "t3", "t0") KV_SM2_REDUCE_STEP("t2", "t3", "t0", "t1")
                    KV_SM2_REDUCE_STEP("t3", "t0", "t1", "t2")
            // High half plus the reduced low half, with the carry in hi.
            "xorl %k[hi], %k[hi]\n\t"
            "addq %[t0], %[t4]\n\t"
            "adcq %[t1], %[t5]\n\t"
            "adcq %[t2], %[t6]\n\t"
            "adcq %[t3], %[t7]\n\t"
            "adcq $0, %[hi]\n\t"
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
              [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
            : [a] "r"(a.data()), "m"(a), [z] "r"(&kZeroWord), "m"(kZeroWord)
            : "rdx", "cc");
    SubtractIfAbove(r, t4, t5, t6, t7, hi, kPrime.p);
}

#undef KV_SM2_REDUCE_STEP

void MulOrderMulx(Elem &r, const Elem &a, const Elem &b)
{
    Word t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5, lo, hi;
    __asm__(KV_SM2_MULX_ORDER_ROW("0(%[b])", "t0", "t1", "t2", "t3", "t4", "t5")
                KV_SM2_MULX_ORDER_ROW("8(%[b])", "t1", "t2", "t3", "t4", "t5", "t0")
                    KV_SM2_MULX_ORDER_ROW("16(%[b])", "t2", "t3", "t4", "t5", "t0", "t1")
                        KV_SM2_MULX_ORDER_ROW("24(%[b])", "t3", "t4", "t5", "t0", "t1", "t2")
            : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [t4] "+&r"(t4), [t5] "=&r"(t5),
              [lo] "=&r"(lo), [hi] "=&r"(hi)
            : [a] "r"(a.data()), [b] "r"(b.data()), "m"(a), "m"(b), [z] "r"(&kZeroWord),
              "m"(kZeroWord), [n0] "m"(kOrder.n0), [nw0] "m"(kOrder.p[0]), [nw1] "m"(kOrder.p[1])
            : "rdx", "cc");
    SubtractIfAbove(r, t4, t5, t0, t1, t2, kOrder.p);
}

#undef KV_SM2_MULX_ROW
#undef KV_SM2_MULX_ORDER_ROW
#undef KV_SM2_MULX_ACCUMULATE
#endif

namespace testing {
void ForcePortable(bool on) { g_mulx = on ? false : PickMulx(); }
} // namespace testing

} // namespace sm2field

} // namespace kv::crypto
