// The hand-written field arithmetic of SM9 against plain references: the two
// Montgomery multiplications (the mulx/adcx/adox one used on processors that
// have those instructions, and the portable one) must agree on every input,
// including the carry-heavy extremes, and sums and differences must match the
// shared generic field, as must the products of the path in use.
#include "crypto/sm9_field.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kv {
namespace sm9 {
namespace {

#if defined(__x86_64__)

// Raw limbs as a field element; a may be any 256-bit value, b must be below p.
template <class M> Mont<M> raw(u64 w0, u64 w1, u64 w2, u64 w3)
{
    Mont<M> r;
    r.v = {w0, w1, w2, w3};
    return r;
}

template <class M> std::vector<Mont<M>> operands()
{
    const Limbs &p = M::p;
    std::vector<Mont<M>> v = {
        raw<M>(0, 0, 0, 0),
        raw<M>(1, 0, 0, 0),
        raw<M>(p.w[0] - 1, p.w[1], p.w[2], p.w[3]), // p − 1
        raw<M>(p.w[0] - 2, p.w[1], p.w[2], p.w[3]),
        raw<M>(~0ull, ~0ull, ~0ull, p.w[3] - 1), // just under p, all low bits set
        raw<M>(0, 0, 0, p.w[3] - 1),
        raw<M>(~0ull, 0, ~0ull, 0),
        Mont<M>::one(),
    };
    std::mt19937_64 gen(20261212);
    for (int i = 0; i < 200; ++i)
        v.push_back(raw<M>(gen(), gen(), gen(), gen() % p.w[3]));
    return v;
}

template <class M> void expectPathsAgree()
{
#if defined(KV_SM9_HAVE_MULX_PATH)
    if (!detail::g_mulxAdx)
        GTEST_SKIP() << "processor without mulx/adx";
    std::vector<Mont<M>> xs = operands<M>();
    // The left operand may be any 256-bit value.
    std::vector<Mont<M>> lefts = xs;
    lefts.push_back(raw<M>(~0ull, ~0ull, ~0ull, ~0ull));
    lefts.push_back(raw<M>(M::p.w[0], M::p.w[1], M::p.w[2], M::p.w[3]));
    for (const Mont<M> &a : lefts) {
        for (const Mont<M> &b : xs) {
            Mont<M> fast = detail::mulMulxAdx(a, b);
            Mont<M> slow = detail::mulPortable(a, b);
            ASSERT_EQ(fast.v, slow.v)
                << "a=" << std::hex << a.v[3] << ":" << a.v[0] << " b=" << b.v[3] << ":" << b.v[0];
        }
    }
#else
    GTEST_SKIP() << "unoptimised build: portable product only";
#endif
}

TEST(Sm9MulPaths, FieldPrimeProductsAgree) { expectPathsAgree<ModQ>(); }
TEST(Sm9MulPaths, GroupOrderProductsAgree) { expectPathsAgree<ModN>(); }

template <class M> void expectSumsMatchGenericField()
{
    std::vector<Mont<M>> xs = operands<M>();
    for (const Mont<M> &a : xs) {
        for (const Mont<M> &b : xs) {
            kv::crypto::MontField<4>::Elem sum, diff, product;
            M::field().add(sum, a.v, b.v);
            M::field().sub(diff, a.v, b.v);
            M::field().mul(product, a.v, b.v);
            ASSERT_EQ((a + b).v, sum);
            ASSERT_EQ((a - b).v, diff);
            ASSERT_EQ((a * b).v, product);
        }
    }
}

TEST(Sm9MulPaths, FieldPrimeSumsAndDifferences) { expectSumsMatchGenericField<ModQ>(); }
TEST(Sm9MulPaths, GroupOrderSumsAndDifferences) { expectSumsMatchGenericField<ModN>(); }

TEST(Sm9MulPaths, ResultsAreReduced)
{
    // Products of the largest inputs come out below p on the dispatching path.
    const Limbs &p = ModQ::p;
    Fq top = raw<ModQ>(p.w[0] - 1, p.w[1], p.w[2], p.w[3]);
    Fq ones = raw<ModQ>(~0ull, ~0ull, ~0ull, ~0ull);
    for (const Fq &r : {top * top, ones * top}) {
        kv::crypto::MontField<4>::Elem plain{r.v[0], r.v[1], r.v[2], r.v[3]};
        EXPECT_NE(ModQ::field().lessThanModulusMask(plain), 0u);
    }
}

#endif

} // namespace
} // namespace sm9
} // namespace kv
