// The Slot hook entries the product fills beside the gate: PIN policy,
// cache place, signature length, sign defaults and the container-room hook.
#include "pin_fixture.h"

namespace {

using pintest::PinTest;

TEST(SlotHookBlock, TheProductEntriesSitInTheirPlaces)
{
    // Lists only the filled entries. The loop below walks all of 1 to 21 and expects null for a
    // number not listed, so an entry added by mistake fails as well.
    const struct {
        uint32_t n;
        void *fn;
    } entries[] = {
        {5, reinterpret_cast<void *>(SlotHookRefreshCnt)},
        {9, reinterpret_cast<void *>(SlotHookSignParamDefaults)},
        {12, reinterpret_cast<void *>(SlotHookGetPinPolicy)},
        {13, reinterpret_cast<void *>(SlotHookGetCachePlace)},
        {14, reinterpret_cast<void *>(SlotHookUiVerifyPin)},
        {15, reinterpret_cast<void *>(SlotHookUiChangePin)},
        {17, reinterpret_cast<void *>(SlotHookKeyBytes)},
        {19, reinterpret_cast<void *>(SlotHookPreCall)},
        {20, reinterpret_cast<void *>(SlotHookZero)},
    };
    for (uint32_t n = 1; n <= 21; ++n) {
        void *expected = nullptr;
        for (const auto &e : entries)
            if (e.n == n)
                expected = e.fn;
        EXPECT_EQ(expected, KvHookEntry(&g_blkSlotHook, n)) << "entry " << n;
    }
}

TEST(SlotHookBlock, KeyBytesDoubleForSm2)
{
    const struct {
        // An SM2 signature consists of two numbers of key length: 256 bits are 32 bytes, doubled
        // to 64. The other algorithms give one key length, for example 2048 / 8 = 256.
        uint32_t alg, bits, bytes;
    } cases[] = {{2, 256, 64}, {1, 2048, 256}, {0, 1024, 128}, {1, 1024, 128}};
    for (const auto &c : cases) {
        uint32_t out = 0;
        EXPECT_EQ(KV_OK, SlotHookKeyBytes(9, c.alg, c.bits, 1, &out));
        EXPECT_EQ(c.bytes, out) << c.alg << "/" << c.bits;
    }
}

TEST(SlotHookBlock, SignDefaultsFillEveryFieldInOrder)
{
    const uint8_t message[5] = {1, 2, 3, 4, 5};
    SlotSignParam param;
    // Filling with 0xEE first means that a field the hook forgets to set cannot pass for a zero
    // default.
    memset(&param, 0xEE, sizeof(param));
    ASSERT_EQ(KV_OK, SlotHookSignParamDefaults(1, 0x80000006u, message, sizeof(message), &param));
    EXPECT_EQ(0x80000006u, param.u4HashAlg);
    // The parameter block keeps the caller's pointer and not a copy, so the message must outlive
    // it.
    EXPECT_EQ(message, param.pu1Message);
    EXPECT_EQ(5u, param.u4MessageLen);
    EXPECT_EQ(1u, param.u4DataType);
    EXPECT_EQ(0xFFFFFFFFu, param.u4CharSet);
    EXPECT_EQ(5u, param.u4HashedLen);
    EXPECT_EQ(1u, param.u4UseZ);
    EXPECT_EQ(16u, param.u4UserIdLen);
    EXPECT_EQ(0, memcmp(param.au1UserId, "1234567812345678", 16));
    // The default user ID takes 16 bytes, and the rest of its buffer has to be zero, as does the
    // whole display text.
    EXPECT_EQ(0u, KvMemCmpValue(param.au1UserId + 16, 0, sizeof(param.au1UserId) - 16));
    EXPECT_EQ(0u, KvMemCmpValue(param.szDisplayText, 0, sizeof(param.szDisplayText)));
}

TEST_F(PinTest, PinPolicyFollowsTheProfileByOperationKind)
{
    uint32_t slot = Start();
    ProductProfile *profile = pintest::Profile();
    // Each policy entry gets a recognisable feature of 100 plus its index, so a result shows which
    // entry it was read from. Only entry 3 has a third word, 7.
    const uint32_t values[KV_PIN_POLICY_COUNT] = {0, 0, 2, 1, 2, 0, 1};
    for (uint32_t i = 0; i < KV_PIN_POLICY_COUNT; ++i)
        profile->blkPinPolicy[i] = {values[i], 100 + i, i == 3 ? 7u : 0u};
    // Kind and entry index are not the same: kinds 0 and 3 both read entry 3, kind 6 reads entry 0
    // and kind 8 reads entry 6. Kind 7 has a fixed answer without an entry.
    struct Row {
        uint32_t requirement, feature, third;
    };
    // Operation kinds 0-9 on a type-1 token.
    const Row type1[10] = {{1, 103, 1}, {0, 101, 0}, {2, 102, 0}, {1, 103, 7}, {2, 104, 0},
                           {0, 105, 0}, {0, 100, 0}, {1, 0, 0},   {1, 106, 0}, {55, 66, 0}};
    for (uint32_t tokenType : {1u, 2u}) {
        pintoken::TokenOf(slot).tokenType = tokenType;
        for (uint32_t kind = 0; kind < 10; ++kind) {
            Row want = type1[kind];
            // A type-2 token raises a requirement of 0 to 1 for these three kinds. All of them
            // read a 0 from the values above, so each is raised here.
            if (tokenType == 2 && (kind == 1 || kind == 5 || kind == 6) && want.requirement == 0)
                want.requirement = 1;
            // The presets show what the hook writes. Kind 9 keeps 55 and 66, but its third word
            // still goes from 77 to 0.
            Row got = {55, 66, 77};
            EXPECT_EQ(KV_OK, SlotHookGetPinPolicy(slot, kind, &got.requirement, &got.feature, &got.third));
            EXPECT_EQ(want.requirement, got.requirement) << "type " << tokenType << " kind " << kind;
            EXPECT_EQ(want.feature, got.feature) << "type " << tokenType << " kind " << kind;
            EXPECT_EQ(want.third, got.third) << "type " << tokenType << " kind " << kind;
        }
    }
    // No third pointer, and a slot without a token: outputs stay preset.
    uint32_t requirement = 9, feature = 9;
    EXPECT_EQ(KV_OK, SlotHookGetPinPolicy(slot, 3, &requirement, &feature, nullptr));
    EXPECT_EQ(1u, requirement);
    requirement = 9;
    EXPECT_EQ(KV_OK, SlotHookGetPinPolicy(31, 3, &requirement, &feature, nullptr));
    EXPECT_EQ(9u, requirement);
}

TEST_F(PinTest, CachePlaceIsThePlaceWordForTheUserPinOnly)
{
    pintest::Profile()->u4PinCacheMode = 2;
    for (uint32_t kind : {0u, 1u, 2u, 5u, 6u, 17u}) {
        // The preset 99 is neither expected result, so the hook must write a place for each kind,
        // including those that get 0.
        uint32_t place = 99;
        EXPECT_EQ(KV_OK, SlotHookGetCachePlace(0, kind, &place));
        EXPECT_EQ(kind == 1 ? 2u : 0u, place) << kind;
    }
}

TEST_F(PinTest, AFullContainerTableLosesTheContainersWithoutCertificates)
{
    uint32_t slot = Start();
    uint32_t app = SlotMakeAppHandle(slot, 1);
    recdrv::OnDrvCntGetInfo([](uint32_t, uint32_t, uint32_t cnt, void *info) -> KvResult {
        // The bits 0x3 stand for the key pairs and 0x4 for the certificate. Containers 1 and 3
        // have one, in the signature and the exchange part respectively, so a certificate in
        // either part must protect a container.
        uint32_t cert = 0x4 | 0x3;
        if (cnt == 1)
            memcpy(static_cast<uint8_t *>(info) + 76, &cert, 4); // signature key pair
        if (cnt == 3)
            memcpy(static_cast<uint8_t *>(info) + 104, &cert, 4); // exchange key pair
        if (cnt == 0 || cnt == 2) {
            uint32_t keys = 0x3; // key pairs without certificates
            memcpy(static_cast<uint8_t *>(info) + 76, &keys, 4);
        }
        return KV_OK;
    });
    // Four containers exist and one is to be added. 0xFFFFFFFF means no limit, so they are not
    // even listed; 5 leaves room for the new one; 4 and 3 do not, and containers 0 and 2 go.
    const struct {
        uint32_t maxContainers;
        std::vector<uint32_t> deleted;
        size_t lists;
    } cases[] = {{0xFFFFFFFFu, {}, 0}, {5, {}, 1}, {4, {0, 2}, 1}, {3, {0, 2}, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.maxContainers);
        // The names are set anew because an earlier case may have deleted some of them.
        recdrv::State(slot).containers = {"a", "b", "c", "d"};
        pintoken::TokenOf(slot).maxContainers = c.maxContainers;
        // Recorded calls pile up over the cases, so both counts are taken as differences from
        // here.
        size_t listsBefore = Count(43);
        auto deletesBefore = recdrv::CallsOf(47).size();
        EXPECT_EQ(KV_OK, SlotHookRefreshCnt(app, "new"));
        EXPECT_EQ(c.lists, Count(43) - listsBefore);
        auto deletes = recdrv::CallsOf(47);
        std::vector<uint32_t> deleted;
        for (size_t i = deletesBefore; i < deletes.size(); ++i) {
            // The third argument is the container index. Collecting it in call order also checks
            // that 0 is deleted before 2.
            deleted.push_back(uint32_t(deletes[i].args[2]));
            EXPECT_EQ(0x33u, deletes[i].args[3]);
            EXPECT_EQ(1u, deletes[i].args[1]);
        }
        EXPECT_EQ(c.deleted, deleted);
    }
    recdrv::OnDrvCntGetInfo(nullptr);
    // With the table full again, the error set for call 51 must come back to the caller unchanged
    // and not be turned into success.
    recdrv::SetResult(51, 0xE0603005u);
    recdrv::State(slot).containers = {"a", "b", "c", "d"};
    pintoken::TokenOf(slot).maxContainers = 4;
    EXPECT_EQ(0xE0603005u, SlotHookRefreshCnt(app, "new"));
}

} // namespace
