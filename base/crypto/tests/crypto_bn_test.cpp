// Byte-string arithmetic: carries, borrows, output widths, refusals.
#include "kvbase.h"
#include "crypto_test_util.h"

#include <gtest/gtest.h>

namespace {

using kvtest::Bytes;
using kvtest::FromHex;
using kvtest::ToHex;

// Numbers are big-endian byte strings. The result is as wide as the longer operand, and what does
// not fit goes to the flag: FF + 01 gives 00 with carry 1, while 00FF + 01 has room for 0100 and
// carry 0. 01 - 02 wraps to ff with borrow 1.
TEST(CryptoBn, AddAndSubWrapAtTheLongerOperand)
{
    struct Case {
        const char *a, *b;
        bool add;
        const char *out;
        uint8_t flag;
    } cases[] = {
        {"FF", "01", true, "00", 1},      {"00FF", "01", true, "0100", 0},       {"01", "02", false, "ff", 1},
        {"0100", "01", false, "00ff", 0}, {"1234", "000001", true, "001235", 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.a) + (tc.add ? " + " : " - ") + tc.b);
        // The output is as long as the longer operand, so 1234 + 000001 needs three bytes and
        // keeps its leading zero.
        Bytes a = FromHex(tc.a), b = FromHex(tc.b), out(std::max(a.size(), b.size()));
        // Neither 0 nor 1, so a call that forgets to write the flag fails the comparison.
        uint8_t flag = 9;
        KvResult rc = tc.add ? KvBnAdd(a.data(), a.size(), b.data(), b.size(), &flag, out.data())
                             : KvBnSub(a.data(), a.size(), b.data(), b.size(), &flag, out.data());
        ASSERT_EQ(rc, KV_OK);
        EXPECT_EQ(ToHex(out), tc.out);
        EXPECT_EQ(flag, tc.flag);
    }
    // Adding a plain integer keeps the operand's width as well: four FF bytes plus 1 become four
    // zero bytes and a carry.
    Bytes a = FromHex("FFFFFFFF"), out(4);
    uint8_t carry = 0;
    ASSERT_EQ(KvBnAddNum(a.data(), 4, 1, &carry, out.data()), KV_OK);
    EXPECT_EQ(ToHex(out), "00000000");
    EXPECT_EQ(carry, 1);
}

TEST(CryptoBn, ProductsQuotientsAndResidues)
{
    // The output is the operand's three bytes plus four for the 32-bit factor. The product ABCDEF0
    // is therefore padded with zeros to seven bytes.
    Bytes a = FromHex("ABCDEF"), out(7);
    ASSERT_EQ(KvBnMulNum(a.data(), 3, 0x10, out.data()), KV_OK);
    EXPECT_EQ(ToHex(out), "0000000abcdef0");
    // 10 = 3 * 3 + 1. The quotient is as wide as the dividend, the remainder always four bytes.
    Bytes ten = {0x0A}, q(1), r(4);
    ASSERT_EQ(KvBnDivNum(ten.data(), 1, 3, q.data(), r.data()), KV_OK);
    EXPECT_EQ(ToHex(q), "03");
    EXPECT_EQ(ToHex(r), "00000001");
    EXPECT_EQ(KvBnDivNum(ten.data(), 1, 0, q.data(), r.data()), KV_ERR_PARAM);

    Bytes one = {1}, two = {2}, seven = {7}, res(1);
    // 1 - 2 is negative, so the modulus is added back: -1 becomes 6.
    ASSERT_EQ(KvBnSubMod(one.data(), 1, two.data(), 1, seven.data(), 1, res.data()), KV_OK);
    EXPECT_EQ(res[0], 6);
    // The first operand equals the modulus, so operands need not be reduced beforehand: 9 mod 7 is
    // 2. The product below is 14 mod 10 = 4.
    ASSERT_EQ(KvBnAddMod(seven.data(), 1, two.data(), 1, seven.data(), 1, res.data()), KV_OK);
    EXPECT_EQ(res[0], 2);
    ASSERT_EQ(KvBnMulMod(seven.data(), 1, two.data(), 1, ten.data(), 1, res.data()), KV_OK);
    EXPECT_EQ(res[0], 4);
    Bytes big = FromHex("0100"), wide(2);
    // The result has the width of the modulus, one byte here, not that of the two-byte input.
    ASSERT_EQ(KvBnMod(big.data(), 2, seven.data(), 1, res.data()), KV_OK);
    EXPECT_EQ(res[0], 256 % 7);

    Bytes zero = {0};
    ASSERT_EQ(KvBnExpMod(two.data(), 1, zero.data(), 1, seven.data(), 1, res.data()), KV_OK);
    EXPECT_EQ(res[0], 1);
    // A zero base is refused, whereas the zero exponent above is accepted and gives 1.
    EXPECT_EQ(KvBnExpMod(zero.data(), 1, two.data(), 1, seven.data(), 1, res.data()), KV_ERR_PARAM);
    // Odd (constant-time path) and even moduli.
    Bytes e = {10}, m1 = FromHex("03E9"), m2 = FromHex("03E8");
    ASSERT_EQ(KvBnExpMod(two.data(), 1, e.data(), 1, m1.data(), 2, wide.data()), KV_OK);
    EXPECT_EQ(ToHex(wide), "0017"); // 1024 mod 1001
    ASSERT_EQ(KvBnExpMod(two.data(), 1, e.data(), 1, m2.data(), 2, wide.data()), KV_OK);
    EXPECT_EQ(ToHex(wide), "0018"); // 1024 mod 1000
}

TEST(CryptoBn, InversesAndGcd)
{
    Bytes two = {2}, four = {4}, three = {3}, seven = {7}, out = {0xEE};
    // 2 and 4 share the factor 2, so no inverse exists; the output must keep its 0xEE.
    EXPECT_EQ(KvBnInvMod(two.data(), 1, four.data(), 1, out.data()), KV_ERR_INVALID_DATA);
    EXPECT_EQ(out[0], 0xEE);
    // 3 * 5 = 15, which is 1 mod 7.
    ASSERT_EQ(KvBnInvMod(three.data(), 1, seven.data(), 1, out.data()), KV_OK);
    EXPECT_EQ(out[0], 5);

    uint8_t x = 0, y = 0, g = 0;
    // Operands that are not coprime give the result 7 and leave the three outputs at zero.
    EXPECT_EQ(KvBnGCD(two.data(), four.data(), 1, &x, &y, &g), 7u);
    EXPECT_EQ(x | y | g, 0);
    // The second coefficient is returned as a positive number to subtract: 3 * 5 - 7 * 2 = 1.
    ASSERT_EQ(KvBnGCD(three.data(), seven.data(), 1, &x, &y, &g), KV_OK);
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 2);
    EXPECT_EQ(g, 1);
}

TEST(CryptoBn, CompareXorAndZero)
{
    Bytes a = FromHex("0001"), b = FromHex("01"), c = FromHex("02");
    // Leading zeros do not count, so 0001 equals 01. "Less" is reported as 0xFFFFFFFF, that is -1
    // in an unsigned type, so callers must not test the result with < 0.
    EXPECT_EQ(KvBnCmp(a.data(), 2, b.data(), 1), 0u);
    EXPECT_EQ(KvBnCmp(c.data(), 1, a.data(), 2), 1u);
    EXPECT_EQ(KvBnCmp(a.data(), 2, c.data(), 1), 0xFFFFFFFFu);
    // A missing operand of length 0 sorts below 01 and equals another missing one.
    EXPECT_EQ(KvBnCmp(nullptr, 0, b.data(), 1), 0xFFFFFFFFu);
    EXPECT_EQ(KvBnCmp(b.data(), 1, nullptr, 0), 1u);
    EXPECT_EQ(KvBnCmp(nullptr, 0, nullptr, 0), 0u);

    Bytes x = FromHex("F0F0"), y = FromHex("FF"), out(2);
    // The shorter operand is aligned at the low end: F0F0 is combined with 00FF.
    ASSERT_EQ(KvBnXor(x.data(), 2, y.data(), 1, out.data()), KV_OK);
    EXPECT_EQ(ToHex(out), "f00f");

    Bytes zeros(3, 0);
    EXPECT_EQ(KvBnIsZero(zeros.data(), 3), 1u);
    // A null pointer counts as zero whatever the length, and so does length 0 whatever the bytes.
    EXPECT_EQ(KvBnIsZero(nullptr, 3), 1u);
    EXPECT_EQ(KvBnIsZero(x.data(), 0), 1u);
    EXPECT_EQ(KvBnIsZero(x.data(), 2), 0u);
    EXPECT_EQ(mrBnIsZero(zeros.data(), 0), 1u);
    EXPECT_EQ(mrBnIsZero(x.data(), 2), 0u);
}

TEST(CryptoBn, RefusesMissingEmptyAndOversizedOperands)
{
    Bytes a = {1}, huge(513, 1), out(1100);
    uint8_t flag;
    EXPECT_EQ(KvBnAdd(nullptr, 1, a.data(), 1, &flag, out.data()), KV_ERR_PARAM);
    EXPECT_EQ(KvBnAdd(a.data(), 0, a.data(), 1, &flag, out.data()), KV_ERR_PARAM);
    EXPECT_EQ(KvBnAdd(a.data(), 1, a.data(), 1, nullptr, out.data()), KV_ERR_PARAM);
    // The 1100-byte output would hold the 514-byte product, so it is the operand's length that is
    // refused.
    EXPECT_EQ(KvBnMul(huge.data(), 513, a.data(), 1, out.data()), KV_ERR_PARAM);
    Bytes zero = {0};
    EXPECT_EQ(KvBnMod(a.data(), 1, zero.data(), 1, out.data()), KV_ERR_PARAM);
    EXPECT_EQ(KvBnInvMod(zero.data(), 1, a.data(), 1, out.data()), KV_ERR_PARAM);
}

} // namespace
