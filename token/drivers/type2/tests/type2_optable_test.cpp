// The type-2 operation table: every place filled, the unsupported places
// answer their fixed codes without a token or a context, and the signing
// mode is a constant of the key type.
#include "drivers/type2/type2_ops.h"
#include "slot/kvslot.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Calls an operation with every argument zero or NULL (slot 0: no token).
template <typename... A> KvResult CallWithZeros(KvResult (*fn)(A...)) { return fn(A()...); }

// The places a type-2 token does not support and their answers.
const std::map<uint32_t, KvResult> &Unsupported()
{
    static const std::map<uint32_t, KvResult> places = [] {
        std::map<uint32_t, KvResult> m;
        for (uint32_t n : {10, 12, 14, 15, 17, 18, 19, 20, 21, 22, 28, 29,  30,  31, 53,
                           58, 62, 64, 78, 79, 80, 81, 83, 85, 89, 91, 113, 126, 127})
            m[n] = 0xE0603001u;
        m[32] = 0xE0600013u;
        return m;
    }();
    return places;
}

TEST(Type2OpTable, EveryPlaceFilledAndTheStubsAnswerTheirCodes)
{
    BlkDrvFunTag table;
    memset(&table, 0, sizeof(table));
    table.u4Size = 0x1234;
    table.u4Version = 0x5678;
    ASSERT_EQ(0u, HookGetType2DrvFunList(&table));
    EXPECT_EQ(0x1234u, table.u4Size) << "the caller's size word stays";
    EXPECT_EQ(0x5678u, table.u4Version) << "the caller's version word stays";
    ASSERT_EQ(30u, Unsupported().size());

    std::map<uint32_t, KvResult> answered;
#define CHECK_PLACE(n, name, params, args)                   \
    EXPECT_NE(nullptr, (void *)table.name) << "place " << n; \
    if (table.name && Unsupported().count(n))                \
        answered[n] = CallWithZeros(table.name);
    KV_DRV_OPERATIONS(CHECK_PLACE)
#undef CHECK_PLACE
    EXPECT_EQ(Unsupported(), answered);
}

TEST(Type2OpTable, SignModeByKeyType)
{
    BlkDrvFunTag table = {};
    ASSERT_EQ(0u, HookGetType2DrvFunList(&table));
    struct Case {
        uint32_t keyType, mode;
    } cases[] = {{2, 1}, {1, 4}, {0, 4}, {7, 4}};
    for (const Case &c : cases) {
        uint32_t mode = 99;
        EXPECT_EQ(0u, table.DrvCntGetSignMode(0, 0, 0, c.keyType, &mode)) << c.keyType;
        EXPECT_EQ(c.mode, mode) << c.keyType;
    }
}

TEST(Type2OpTable, OperationsWithoutAContextFail)
{
    // Slot 0 has no context: the operations report the property read's failure.
    BlkDrvFunTag table = {};
    ASSERT_EQ(0u, HookGetType2DrvFunList(&table));
    uint32_t flags = 7;
    EXPECT_NE(0u, table.DrvGetEvent(0, 0, &flags));
    EXPECT_EQ(0u, flags);
    EXPECT_NE(0u, table.DrvEndAccess(0));
    EXPECT_NE(0u, table.DrvVerifyPin(0, 1, 1, (const uint8_t *)"1234", 4));
}

} // namespace

namespace {

TEST(Type2Hooks, InstalledBlockAndProfileWords)
{
    EXPECT_EQ(0x68u, g_blkType2Hook.u8Size);
    for (uint32_t n = 1; n <= 12; ++n)
        EXPECT_EQ(n != 8 && n != 12, KvHookEntry(&g_blkType2Hook, n) != nullptr) << "entry " << n;

    ProductProfile *profile = nullptr;
    ASSERT_EQ(0u, HookGetProductProfile(&profile));
    ProductProfile saved = *profile;
    profile->blkType2Param15[0] = 30, profile->blkType2Param15[1] = 7;
    profile->blkType2Param16[0] = 20, profile->blkType2Param16[1] = 8;
    struct Case {
        uint32_t selector, word1, word2;
    } cases[] = {{15, 30, 7}, {16, 20, 8}, {3, 0, 0}};
    for (const Case &c : cases) {
        uint32_t w1 = 99, w2 = 99;
        EXPECT_EQ(0u, Type2HookGetProfileParam(0, c.selector, &w1, &w2)) << c.selector;
        EXPECT_EQ(c.word1, w1) << c.selector;
        EXPECT_EQ(c.word2, w2) << c.selector;
    }
    uint32_t w1 = 0, w2 = 0;
    EXPECT_EQ(0u, Type2HookGetDrvVersion(0, "APP", &w1, &w2));
    EXPECT_EQ(0x010103u, w2);

    // The built-in default application: the profile's name and PINs, retries 6 and 14, rights 17.
    Type2DefaultApp d;
    ASSERT_EQ(0u, kv::type2::DefaultApp(0, &d));
    EXPECT_STREQ(profile->szAppName, d.name);
    EXPECT_EQ(profile->u4DefaultUserPinLen, uint32_t(d.userPinLen));
    EXPECT_EQ(0, memcmp(profile->au1DefaultUserPin, d.userPin, d.userPinLen));
    EXPECT_EQ(6u, uint32_t(d.userRetries));
    EXPECT_EQ(14u, uint32_t(d.soRetries));
    EXPECT_EQ(17u, uint32_t(d.rights));
    EXPECT_EQ(KV_T2_ERR_ARG, kv::type2::BuildDefaultApp(0, nullptr));
    EXPECT_EQ(KV_T2_ERR_ARG, Type2HookPrepareConfirm(0, 1, nullptr));
    *profile = saved;
}

} // namespace
